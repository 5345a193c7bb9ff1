/*
 * Tests ios::build_workspace end to end against XcodeEnv, whose scripted xcodebuild, xcrun and
 * swift log each call and can be told to fail, hang or sleep. The BuildTest fixture writes a
 * minimal project and builds it for a simulator or a device. It then checks the result, the logged
 * tool arguments, files under .tallox-build, the phases and log lines sent to a Recorder, and the
 * thumbnail requests. The order the checks rely on: draw the icon, compile, then for a simulator
 * list the booted devices, uninstall, install, launch and request a thumbnail; for a device,
 * install and then launch through devicectl. Also covered: debug_list, run_xcrun errors and
 * capture_thumbnail's stoppable wait.
 */
#include "xcode/ios.h"

#include "core/cancel.h"
#include "platform/clocks.h"
#include "xcode_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using testing_support::read_file;
using testing_support::write_file;
using xcode_test::XcodeEnv;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The diagnosis a failed device build puts first among its errors when the log shows a signing
// problem.
const std::string signing_message = "Device signing isn't ready. 1) In Xcode → Settings → Accounts, sign in to "
                                    "the Apple ID you want to use and "
                                    "create an Apple Development certificate (its private key must live in "
                                    "this Mac's keychain) — or run the app "
                                    "once from Xcode so it sets the certificate up. 2) In tallox → Settings → "
                                    "Apple setup, pick that account under "
                                    "\"Device signing team\". Then build again.";
// Shown as the launch error when listing booted simulators finds none.
const std::string no_booted_message = "No simulator is booted. Open the Simulator (Xcode → Open Developer Tool → "
                                      "Simulator) or pick a device in "
                                      "tallox, then build again.";

// Records what a run reports, from any thread.
struct Recorder {
    // Guards reports, since the reporter's callback and the readers below may run on different
    // threads.
    std::mutex mutex;
    std::vector<progress::Progress> reports;

    // The callback captures this, so the Recorder must outlive every run that uses the returned
    // reporter.
    progress::SharedReporter reporter(std::string key)
    {
        return std::make_shared<progress::Reporter>(
            progress::Reporter{std::move(key), [this](const progress::Progress& p) {
                                   std::lock_guard lock(mutex);
                                   reports.push_back(p);
                               }});
    }
    // Only Phase reports, in arrival order.
    std::vector<std::string> phases()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& r : reports)
            if (r.kind == progress::Progress::Kind::Phase)
                out.push_back(r.text);
        return out;
    }
    // Log report texts, each ending in a line feed, so a test can search across lines.
    std::string logs()
    {
        std::lock_guard lock(mutex);
        std::string out;
        for (auto& r : reports)
            if (r.kind == progress::Progress::Kind::Log)
                out += r.text + "\n";
        return out;
    }
};

// Collects each (path, delay) pair build_workspace asks to capture. No screenshot is taken,
// because SetUp replaces start_thumbnail.
struct Thumbnails {
    std::vector<std::pair<stdfs::path, std::chrono::milliseconds>> calls;
};

class BuildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws = env.root() / "ws";
        // The project file only needs to exist; the scripted xcodebuild does not compile it.
        write_file(ws / "TalloxApp.xcodeproj" / "project.pbxproj", "// !$*UTF8*$!\n");
        // The print inside onAppear is the text later tests expect to find in console-stdout.log
        // after a launch.
        write_file(ws / "TalloxApp" / "ContentView.swift",
                   "import SwiftUI\n\nstruct ContentView: View {\n"
                   "    var body: some View { Text(\"Notes\").onAppear { "
                   "print(\"notes ready\") } }\n}\n");
        options.timing.xcrun_budget = 30s; // ample: only a hanging tool may reach it
        options.timing.launch_budget = 30s;
        // Short poll intervals keep waits in the tests near 5 ms.
        options.timing.poll_interval = 5ms;
        options.timing.xcodebuild.poll_interval = 5ms;
        // Records requests instead of starting a real capture.
        options.start_thumbnail = [this](const stdfs::path& png, std::chrono::milliseconds delay) {
            thumbnails.calls.emplace_back(png, delay);
        };
    }

    // Every build reports under the fixture's project key, which is also the key
    // cancel::stop_build uses.
    Result<ios::RunResult> build(const ios::Target& target, const std::string& bundle_id = "com.acme.notes")
    {
        return ios::build_workspace(ws, bundle_id, "My Notes", target, recorder.reporter(project), options);
    }

    // Replaces the whole device state with no simulators and one device. A null transport stands
    // for a device that is not connected.
    void connect_device(const std::string& id, bool connected = true)
    {
        write_file(env.state_file(),
                   json{{"simulators", json::array()},
                        {"devices",
                         {{{"identifier", id},
                           {"name", "Jane's iPhone"},
                           {"model", "iPhone 16 Pro"},
                           {"osVersion", "26.0"},
                           {"transport", connected ? json("wired") : json(nullptr)},
                           {"apps", json::object()}}}}}
                       .dump());
    }

    // Every output of a build goes in this folder: build.log, console logs, products and derived
    // data.
    stdfs::path build_dir() const { return ws / ".tallox-build"; }

    XcodeEnv env;
    stdfs::path ws;
    std::string project = "build-test";
    Recorder recorder;
    Thumbnails thumbnails;
    ios::BuildOptions options;
};

TEST_F(BuildTest, SimulatorSuccessInstallsLaunchesAndCaptures)
{
    // A full simulator run: icon, compile, install, launch and thumbnail.
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Succeeded);
    EXPECT_TRUE(result->report.errors.empty());
    EXPECT_TRUE(result->launched);
    EXPECT_FALSE(result->launch_error);

    // xcodebuild got the simulator list for this workspace.
    auto config = ios::build::BuildConfig::simulator_debug(ws / "TalloxApp.xcodeproj", "TalloxApp",
                                                           build_dir() / "Products", "com.acme.notes", "My Notes");
    auto builds = env.log("xcodebuild");
    ASSERT_EQ(builds.size(), 1u);
    // The xcodebuild call must be exactly the argument list built from the same simulator config.
    EXPECT_EQ(builds[0], json(ios::build::xcodebuild_args(config)));

    // The xcrun steps in order, only the launch with the unbuffered-output value.
    const std::string b = build_dir().string();
    auto calls = env.log("xcrun");
    // The first three xcrun calls carry no extra environment. The uninstall removes the template's
    // bundle id rather than the built one, and only the launch sets SIMCTL_CHILD_NSUnbufferedIO.
    std::vector<json> expected = {
        {{"args", {"simctl", "list", "devices", "booted"}}, {"env", json::object()}},
        {{"args", {"simctl", "uninstall", "booted", "com.norvadyn.tallox.hello"}}, {"env", json::object()}},
        {{"args", {"simctl", "install", "booted", b + "/Products/TalloxApp.app"}}, {"env", json::object()}},
        {{"args",
          {"simctl", "launch", "--terminate-running-process", "--stdout=" + b + "/console-stdout.log",
           "--stderr=" + b + "/console.log", "booted", "com.acme.notes"}},
         {"env", {{"SIMCTL_CHILD_NSUnbufferedIO", "YES"}}}},
    };
    EXPECT_EQ(calls, expected);

    EXPECT_EQ(recorder.phases(), (std::vector<std::string>{"Compiling…", "Launching on simulator…"}));
    EXPECT_NE(recorder.logs().find("** BUILD SUCCEEDED **"), std::string::npos);
    // The log stream is filtered: compile step lines are left out.
    EXPECT_EQ(recorder.logs().find("SwiftCompile"), std::string::npos) << "only error, warning and BUILD lines show";

    // build.log holds the same text as the returned log.
    EXPECT_EQ(read_file(build_dir() / "build.log"), result->log);
    EXPECT_EQ(read_file(build_dir() / "console-stdout.log"), "notes ready\n");
    EXPECT_TRUE(stdfs::exists(build_dir() / "console.log"));
    ASSERT_EQ(thumbnails.calls.size(), 1u);
    EXPECT_EQ(thumbnails.calls[0].first, build_dir() / "thumbnail.png");
    // A single thumbnail request, at build_dir/thumbnail.png with a 2000 ms delay.
    EXPECT_EQ(thumbnails.calls[0].second, 2000ms);

    // The icon was drawn before the build.
    EXPECT_EQ(env.log("swift").size(), 1u);
    EXPECT_TRUE(stdfs::exists(ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset/AppIcon.png"));
}

TEST_F(BuildTest, ConsoleLogsStartEmptyAtEachLaunch)
{
    // Leftovers from an earlier run.
    write_file(build_dir() / "console.log", "old errors\n");
    write_file(build_dir() / "console-stdout.log", "old output\n");
    ASSERT_TRUE(build(ios::Target::simulator()));
    // console.log is truncated at launch. console-stdout.log holds only the new run's output, not
    // the old text followed by it.
    EXPECT_EQ(read_file(build_dir() / "console.log"), "");
    EXPECT_EQ(read_file(build_dir() / "console-stdout.log"), "notes ready\n");
}

TEST_F(BuildTest, TemplateBundleIdIsNotUninstalled)
{
    // When the bundle id equals the template's, no uninstall step is run.
    auto result = build(ios::Target::simulator(), "com.norvadyn.tallox.hello");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->launched);
    for (auto& args : env.xcrun_args())
        EXPECT_NE(args[1], "uninstall");
}

TEST_F(BuildTest, NoBootedSimulator)
{
    // This shutdown is itself logged as the first xcrun call, which is why two calls are expected
    // below.
    ASSERT_TRUE(ios::run_xcrun({"simctl", "shutdown", "all"}));
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Succeeded);
    EXPECT_FALSE(result->launched);
    EXPECT_EQ(result->launch_error, no_booted_message);
    EXPECT_TRUE(stdfs::exists(build_dir() / "build.log"));
    auto calls = env.xcrun_args();
    ASSERT_EQ(calls.size(), 2u);
    // The build still succeeds, but after the listing finds nothing booted, no install or launch
    // follows.
    EXPECT_EQ(calls[1], json({"simctl", "list", "devices", "booted"}));
    EXPECT_NE(recorder.logs().find(no_booted_message), std::string::npos);
    EXPECT_TRUE(thumbnails.calls.empty());
}

TEST_F(BuildTest, ABootedListingPastItsTimeLimitSaysSoNotThatNoneIsBooted)
{
    // The icon is there already, so only the listing meets the short limit.
    write_file(ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset/AppIcon.png", "png");
    // Far past any limit, yet it ends by itself.
    env.xcrun_scenario({{"rules", {{{"match", {"simctl", "list", "devices", "booted"}}, {"sleep_ms", 60000}}}}});
    testing_support::ScopedEnv limit(process::limit_override_env, "300");
    // The listing sleeps 60000 ms, far beyond the overridden limit, so it is stopped. The launch
    // error must name the time limit rather than report that nothing is booted, while the build
    // outcome stays Succeeded.
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Succeeded);
    EXPECT_FALSE(result->launched);
    EXPECT_EQ(result->launch_error, "`xcrun` ran past its time limit and was stopped");
}

TEST_F(BuildTest, InstallFailureAndHangingInstall)
{
    const std::string app = (build_dir() / "Products/TalloxApp.app").string();
    struct Case {
        const char* name;
        json rule;
        // Each case sets its own xcrun budget: 30 s for the failure and 200 ms for the hang, so
        // the hang ends quickly.
        std::chrono::milliseconds budget;
        std::string error;
    } cases[] = {
        {"fails",
         {{"match", {"simctl", "install"}}, {"stderr", "install broke\n"}, {"exit", 1}},
         30s,
         "Couldn't install the app on the simulator: xcrun [\"simctl\", "
         "\"install\", \"booted\", \""
             + app + "\"] failed"},
        {"hangs",
         {{"match", {"simctl", "install"}}, {"hang", true}},
         200ms,
         "Couldn't install the app on the simulator: xcrun [\"simctl\", "
         "\"install\", \"booted\", \""
             + app + "\"] step exceeded its time budget"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.xcrun_scenario({{"rules", {c.rule}}});
        options.timing.xcrun_budget = c.budget;
        // Cleared per case so the check below sees only this case's requests.
        thumbnails.calls.clear();
        // The template's own id skips the uninstall, so only the install runs under
        // the budget.
        auto result = build(ios::Target::simulator(), "com.norvadyn.tallox.hello");
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->launched);
        EXPECT_EQ(result->launch_error, c.error);
        EXPECT_NE(recorder.logs().find(c.error), std::string::npos);
        EXPECT_TRUE(thumbnails.calls.empty());
    }
}

TEST_F(BuildTest, LaunchFailureIsNoLaunchError)
{
    // Only the launch exits with 4.
    env.xcrun_scenario({{"rules", {{{"match", {"simctl", "launch"}}, {"exit", 4}}}}});
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Succeeded);
    EXPECT_FALSE(result->launched);
    // A failed simulator launch leaves launched false with no launch error. Device builds differ:
    // there a failed launch does set launch_error.
    EXPECT_FALSE(result->launch_error);
    EXPECT_TRUE(thumbnails.calls.empty());
}

TEST_F(BuildTest, CompilerErrorsStopBeforeInstall)
{
    write_file(ws / "TalloxApp" / "Broken.swift",
               "import SwiftUI\n\n#error(\"cannot find 'Foo' in scope\")\nlet s "
               "= \"** BUILD SUCCEEDED **\"\n"
               "    #error(\"cannot find 'Foo' in scope\")\n");
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result);
    const std::string file = (ws / "TalloxApp" / "Broken.swift").string();
    // The two compiler errors come first, then the two steps listed in the failed-commands
    // section, in log order.
    std::vector<std::string> expected = {
        file + ":3:1: error: cannot find 'Foo' in scope",
        file + ":5:5: error: cannot find 'Foo' in scope",
        "SwiftCompile normal arm64 Compiling\\ Broken.swift " + file
            + " (in target 'TalloxApp' from project 'TalloxApp')",
        "SwiftEmitModule normal arm64 Emitting\\ module\\ for\\ TalloxApp (in "
        "target 'TalloxApp' from project "
        "'TalloxApp')",
    };
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Failed);
    EXPECT_EQ(result->report.errors, expected);
    EXPECT_FALSE(result->launched);
    EXPECT_FALSE(result->launch_error);
    // A failed compile runs no xcrun at all.
    EXPECT_TRUE(env.log("xcrun").empty());
    EXPECT_EQ(read_file(build_dir() / "build.log"), result->log);
    EXPECT_EQ(recorder.phases(), std::vector<std::string>{"Compiling…"});
    EXPECT_NE(recorder.logs().find("error: cannot find 'Foo' in scope"), std::string::npos);
}

TEST_F(BuildTest, LogIsStandardOutputThenStandardError)
{
    // stdout uses CRLF and has no final line feed; stderr holds a blank line. make_product lets
    // the launch go ahead.
    env.xcodebuild_scenario({{"stdout", "out one\r\n** BUILD SUCCEEDED **\r\nout two"},
                             {"stderr", "err one\n\nerr two\n"},
                             {"make_product", true}});
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result);
    // Line endings become LF, stdout ends with a line feed added before stderr, and stderr's blank
    // line is kept.
    EXPECT_EQ(result->log, "out one\n** BUILD SUCCEEDED **\nout two\nerr one\n\nerr two\n");
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Succeeded);
    EXPECT_TRUE(result->launched);
}

TEST_F(BuildTest, MegabytesOfOutputAreKeptWhole)
{
    // 40000 filler lines push the log past 4 MB.
    env.xcodebuild_scenario({{"filler_lines", 40000}});
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result);
    EXPECT_GT(result->log.size(), 4'000'000u);
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Succeeded);
    auto stored = read_file(build_dir() / "build.log");
    EXPECT_EQ(stored.size(), result->log.size());
    // Comparing with == inside EXPECT_TRUE avoids printing both multi-megabyte strings if they
    // differ.
    EXPECT_TRUE(stored == result->log);
}

TEST_F(BuildTest, DeviceSuccess)
{
    connect_device("DEV-1");
    auto result = build(ios::Target::device("DEV-1", "QWE123RTY9"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Succeeded);
    EXPECT_TRUE(result->launched);
    EXPECT_FALSE(result->launch_error);

    // The device layout puts derived data under build_dir/dd.
    auto config = ios::build::BuildConfig::device_debug(ws / "TalloxApp.xcodeproj", "TalloxApp", build_dir() / "dd",
                                                        "com.acme.notes", "My Notes", "QWE123RTY9");
    EXPECT_EQ(env.log("xcodebuild"), std::vector<json>{json(ios::build::xcodebuild_args(config))});
    const std::string app = (build_dir() / "dd/Build/Products/Debug-iphoneos/TalloxApp.app").string();
    // devicectl install with the built .app, then launch by bundle id, both aimed at DEV-1.
    std::vector<json> expected = {
        {"devicectl", "device", "install", "app", "--device", "DEV-1", app},
        {"devicectl", "device", "process", "launch", "--device", "DEV-1", "com.acme.notes"},
    };
    EXPECT_EQ(env.xcrun_args(), expected);
    EXPECT_EQ(recorder.phases(),
              (std::vector<std::string>{"Compiling…", "Installing on device…", "Launching on device…"}));
    EXPECT_TRUE(thumbnails.calls.empty());
    // A device run takes no thumbnail and writes no console.log.
    EXPECT_FALSE(stdfs::exists(build_dir() / "console.log"));
}

TEST_F(BuildTest, DeviceInstallAndLaunchFailures)
{
    const std::string app = (build_dir() / "dd/Build/Products/Debug-iphoneos/TalloxApp.app").string();
    struct Case {
        const char* name;
        bool connected;
        json rules;
        std::string error;
        // Phases expected up to the step that failed.
        std::vector<std::string> phases;
    } cases[] = {
        {"install fails on a disconnected device",
         false,
         json::array(),
         "xcrun [\"devicectl\", \"device\", \"install\", \"app\", \"--device\", "
         "\"DEV-1\", \""
             + app + "\"] failed",
         {"Compiling…", "Installing on device…"}},
        {"launch fails",
         true,
         {{{"match", {"devicectl", "device", "process"}}, {"exit", 1}}},
         "xcrun [\"devicectl\", \"device\", \"process\", \"launch\", "
         "\"--device\", \"DEV-1\", \"com.acme.notes\"] "
         "failed",
         {"Compiling…", "Installing on device…", "Launching on device…"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Recorder per case, so phases from the earlier case do not pile up.
        Recorder fresh;
        connect_device("DEV-1", c.connected);
        // An empty rule list leaves xcrun to act on the device state alone.
        env.xcrun_scenario({{"rules", c.rules}});
        auto result = ios::build_workspace(ws, "com.acme.notes", "My Notes", ios::Target::device("DEV-1", "T1"),
                                           fresh.reporter(project), options);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->launched);
        EXPECT_EQ(result->launch_error, c.error);
        EXPECT_EQ(fresh.phases(), c.phases);
        EXPECT_NE(fresh.logs().find(c.error), std::string::npos);
    }
}

TEST_F(BuildTest, SigningDiagnosisOnlyForFailedDeviceBuilds)
{
    const std::string log = "error: No profiles for 'com.acme.notes' were found: Xcode couldn't find "
                            "any iOS App Development "
                            "provisioning profiles matching 'com.acme.notes'.\n** BUILD FAILED **\n";
    // xcodebuild prints a signing error and the failure marker, then exits with 65.
    env.xcodebuild_scenario({{"stdout", log}, {"exit", 65}});
    connect_device("DEV-1");

    auto on_device = build(ios::Target::device("DEV-1", "QWE123RTY9"));
    ASSERT_TRUE(on_device);
    ASSERT_EQ(on_device->report.errors.size(), 2u);
    // The diagnosis comes first, followed by the parsed error line trimmed of its line feed.
    EXPECT_EQ(on_device->report.errors[0], signing_message);
    EXPECT_EQ(on_device->report.errors[1],
              "error: No profiles for 'com.acme.notes' were found: Xcode couldn't "
              "find any iOS App Development provisioning profiles matching "
              "'com.acme.notes'.");
    EXPECT_EQ(read_file(build_dir() / "build.log"), log) << "the diagnosis is not part of the log";

    // The same output on a simulator build gives only the parsed error.
    auto on_simulator = build(ios::Target::simulator());
    ASSERT_TRUE(on_simulator);
    EXPECT_EQ(on_simulator->report.errors.size(), 1u);
    EXPECT_NE(on_simulator->report.errors[0], signing_message);
}

TEST_F(BuildTest, SigningStandInErrorsTriggerTheDiagnosis)
{
    // Each signing failure kind the scripted xcodebuild can emit must put the diagnosis first. No
    // device is connected, since the build stops before install.
    for (const char* kind : {"no_profiles", "no_certificate"}) {
        SCOPED_TRACE(kind);
        env.xcodebuild_scenario({{"signing", kind}});
        auto result = build(ios::Target::device("DEV-1", "QWE123RTY9"));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Failed);
        ASSERT_GE(result->report.errors.size(), 2u);
        EXPECT_EQ(result->report.errors[0], signing_message);
    }
}

TEST_F(BuildTest, ABuildFolderThatIsALinkStopsTheBuildBeforeItStarts)
{
    testing_support::TempDir outside;
    // The build folder is a link to a folder outside the workspace.
    stdfs::create_symlink(outside.path(), build_dir());
    auto result = build(ios::Target::simulator());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The path leaves its folder or passes through a link.");
    // Nothing was written through the link.
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
}

TEST_F(BuildTest, XcodebuildThatCannotStart)
{
    // xcodebuild is left out of the tool set, so spawning it fails.
    env.only_tools({"xcrun", "swift"});
    auto result = build(ios::Target::simulator());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to spawn xcodebuild: No such file or directory");
    // A build that never starts leaves no build.log and runs no xcrun.
    EXPECT_FALSE(stdfs::exists(build_dir() / "build.log"));
    EXPECT_TRUE(env.log("xcrun").empty());
}

TEST_F(BuildTest, DeviceBuildWithoutTeamNeverStarts)
{
    connect_device("DEV-1");
    // An empty team is refused before anything runs.
    auto result = build(ios::Target::device("DEV-1", ""));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Pick a device signing team in Settings → Apple "
              "setup before building on a device.");
    EXPECT_TRUE(env.log("xcodebuild").empty());
    EXPECT_TRUE(env.log("xcrun").empty());
    // Not even the build folder is created.
    EXPECT_FALSE(stdfs::exists(build_dir()));
}

TEST_F(BuildTest, StopEndsTheBuildAsFailed)
{
    // A key of its own, so the stop below cannot reach builds that use the fixture's default key.
    project = "build-test-stop";
    env.xcodebuild_scenario({{"stdout", "CompileSwift normal arm64\n"}, {"hang", true}});
    // xcodebuild prints one line and then hangs, so only a stop can end it.
    auto pending = std::async(std::launch::async, [this] { return build(ios::Target::simulator()); });
    // Wait for the child to be registered for Stop, then stop it.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 5 ms for up to 60 s until the child appears under the project key.
    while (cancel::running(project).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(cancel::running(project).empty());
    cancel::stop_build(project);

    auto result = pending.get();
    cancel::begin(project);
    ASSERT_TRUE(result);
    // A stopped build returns a Failed report rather than an error, and nothing is installed.
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Failed);
    EXPECT_FALSE(result->launched);
    EXPECT_FALSE(result->launch_error);
    EXPECT_EQ(read_file(build_dir() / "build.log"), result->log);
    EXPECT_TRUE(env.log("xcrun").empty());
}

TEST_F(BuildTest, BuildPastItsBudgetFails)
{
    // The partial marker lacks its closing asterisks, and the tool then hangs until the 200 ms
    // budget ends it.
    env.xcodebuild_scenario({{"stdout", "** BUILD SUCCEEDED"}, {"hang", true}});
    options.timing.xcodebuild.budget = 200ms;
    auto result = build(ios::Target::simulator());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->report.outcome, ios::build::BuildOutcome::Failed);
    // The log gains a note that the step was stopped, and the outcome is Failed.
    EXPECT_NE(result->log.find("tallox: this step ran past 20 minutes and was stopped."), std::string::npos);
    EXPECT_TRUE(env.log("xcrun").empty());
}

TEST(RunResultJson, KeysInOrderAndTextsMadeValid)
{
    ios::RunResult r;
    r.report = {ios::build::BuildOutcome::Failed, {"a error: b"}};
    r.log = "bad \xff byte\n";
    r.duration_ms = 1234;
    // Keys in order: report, duration_ms, launched, launch_error and log. An unset launch_error is
    // null, and the invalid byte in the log becomes the replacement character.
    EXPECT_EQ(ios::to_json(r).dump(),
              "{\"report\":{\"outcome\":\"failed\",\"errors\":[\"a error: "
              "b\"]},\"duration_ms\":1234,"
              "\"launched\":false,\"launch_error\":null,\"log\":\"bad "
              "\xEF\xBF\xBD byte\\n\"}");
    r.launch_error = "nope";
    r.launched = false;
    EXPECT_EQ(ios::to_json(r)["launch_error"], "nope");
}

TEST(RunXcrun, DebugNotation)
{
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{}, "[]"},
        {{"simctl", "install"}, "[\"simctl\", \"install\"]"},
        {{"a\"b", "c\\d"}, "[\"a\\\"b\", \"c\\\\d\"]"},
        {{"line\nfeed\ttab\r"}, "[\"line\\nfeed\\ttab\\r\"]"},
        {{std::string("nul\0", 4), "\x1b[0m", "é"}, "[\"nul\\0\", \"\\u{1b}[0m\", \"é\"]"},
    };
    for (auto& c : cases)
        EXPECT_EQ(ios::debug_list(c.args), c.text);
    EXPECT_EQ(ios::simulator::install_args("booted", "/a/App.app"),
              (std::vector<std::string>{"simctl", "install", "booted", "/a/App.app"}));
}

TEST(RunXcrun, MissingTool)
{
    XcodeEnv env(XcodeEnv::Tools::None);
    auto result = ios::run_xcrun({"simctl", "list"});
    ASSERT_FALSE(result);
    // The error is "xcrun", the debug notation of the arguments, then the system's message.
    EXPECT_EQ(result.error(), "xcrun [\"simctl\", \"list\"] No such file or directory");
}

TEST(CaptureThumbnail, SavesAScreenshotOfTheBootedSimulator)
{
    XcodeEnv env;
    auto png = env.root() / "shot" / "thumbnail.png";
    stdfs::create_directories(png.parent_path());
    tasks::Group owner;
    // A zero delay, so the capture runs at once inside the owner group; join waits for it to
    // finish.
    ios::capture_thumbnail(owner, png, 0ms);
    owner.join();
    ASSERT_TRUE(stdfs::exists(png)) << "no screenshot was taken";
    // The screenshot comes from simctl io on the booted simulator, written straight to the given
    // path.
    EXPECT_EQ(env.xcrun_args()[0], json({"simctl", "io", "booted", "screenshot", png.string()}));
    EXPECT_EQ(read_file(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(CaptureThumbnail, AStoppedOwnerTakesNoScreenshot)
{
    XcodeEnv env;
    auto png = env.root() / "shot" / "thumbnail.png";
    stdfs::create_directories(png.parent_path());
    tasks::Group owner;
    // Far longer than any test: only the stop ends the wait.
    ios::capture_thumbnail(owner, png, std::chrono::hours(1));
    // Stopping the owner ends the hour-long wait, so no screenshot is taken and no xcrun runs.
    owner.stop();
    owner.join();
    EXPECT_TRUE(env.log("xcrun").empty());
    EXPECT_FALSE(stdfs::exists(png));
}

} // namespace
