#include "xcode/archive.h"

#include "command_call.h"
#include "core/cancel.h"
#include "core/settings.h"
#include "xcode/distribution.h"
#include "xcode_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace testing_support;
using xcode_test::XcodeEnv;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string team_message = "Pick a signing team in Apple setup first.";
const std::string uploaded = "Uploaded — your build is processing in TestFlight (App Store Connect).";
const std::vector<std::string> ship_phases = {"Preparing app icon…", "Archiving (signing with your team)…",
                                              "Exporting signed .ipa…", "Signed .ipa ready"};

std::string options_plist(const std::string& team, const std::string& destination)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>method</key><string>app-store-connect</string>\n"
           "  <key>teamID</key><string>"
        + team
        + "</string>\n"
          "  <key>signingStyle</key><string>automatic</string>\n"
          "  <key>destination</key><string>"
        + destination
        + "</string>\n"
          "</dict>\n"
          "</plist>\n";
}

// A project made from the template, a signing team, stand-ins on PATH.
class Shipyard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(settings::set_settings(t.app(), "ABCDE12345", "com.acme"));
        p = project::create_project(t.app(), "Pocket Notes").value();
    }

    stdfs::path folder() const { return t.data_dir() / "projects" / p.id; }
    stdfs::path ws() const { return folder() / "workspace"; }
    stdfs::path dist() const { return folder() / "dist"; }
    json id() const { return {{"projectId", p.id}}; }

    std::vector<std::string> phases() const
    {
        std::vector<std::string> out;
        for (auto& [event, payload] : t.events())
            if (event == "tallox-progress" && payload["kind"] == "phase" && payload["projectId"] == p.id)
                out.push_back(payload["value"]);
        return out;
    }
    std::vector<json> xcodebuild_calls() const { return env.log("xcodebuild"); }
    uint32_t stored_build() const
    {
        return distribution::load(project::ProjectStore{t.data_dir() / "projects"}, p.id).value().build;
    }
    json archive_args(const std::string& team, std::vector<std::string> usage = {}) const
    {
        json args = {"-project",
                     (ws() / "TalloxApp.xcodeproj").string(),
                     "-scheme",
                     "TalloxApp",
                     "-configuration",
                     "Release",
                     "-sdk",
                     "iphoneos",
                     "-archivePath",
                     (dist() / "TalloxApp.xcarchive").string(),
                     "-allowProvisioningUpdates",
                     "archive",
                     "DEVELOPMENT_TEAM=" + team,
                     "CODE_SIGN_STYLE=Automatic",
                     "PRODUCT_BUNDLE_IDENTIFIER=" + p.bundle_id,
                     "INFOPLIST_KEY_CFBundleDisplayName=Pocket Notes",
                     "TARGETED_DEVICE_FAMILY=1",
                     "MARKETING_VERSION=1.0",
                     "CURRENT_PROJECT_VERSION=1",
                     "INFOPLIST_KEY_ITSAppUsesNonExemptEncryption=NO"};
        for (auto& u : usage)
            args.push_back(u);
        return args;
    }
    json export_args(const std::string& folder_name, const std::string& options) const
    {
        return {"-exportArchive",
                "-archivePath",
                (dist() / "TalloxApp.xcarchive").string(),
                "-exportPath",
                (dist() / folder_name).string(),
                "-exportOptionsPlist",
                (dist() / options).string(),
                "-allowProvisioningUpdates"};
    }

    XcodeEnv env;
    TestApp t;
    project::Project p;
};

} // namespace

TEST_F(Shipyard, ShipArchivesWithUsageTextsThenExportsTheIpa)
{
    write_file(ws() / "TalloxApp/Scanner.swift", "import AVFoundation\nlet session = AVCaptureSession()\n");
    write_file(ws() / "TalloxApp/Voice.swift", "let engine = AVAudioEngine()\n");
    ASSERT_TRUE(distribution::save(
        project::ProjectStore{t.data_dir() / "projects"}, p.id,
        {"2.1",
         7,
         {{"NSCameraUsageDescription", "  Scan receipts.  "}, {"NSFaceIDUsageDescription", "Not used by this app"}}}));

    auto answer = call(t.app(), "ship", id());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.value(), json({{"ipa_path", (dist() / "export/TalloxApp.ipa").string()}}));

    auto calls = xcodebuild_calls();
    ASSERT_EQ(calls.size(), 2u);
    json expected = archive_args("ABCDE12345",
                                 {"INFOPLIST_KEY_NSCameraUsageDescription=Scan receipts.",
                                  "INFOPLIST_KEY_NSMicrophoneUsageDescription=This app uses the "
                                  "microphone to record audio."});
    expected[17] = "MARKETING_VERSION=2.1";
    expected[18] = "CURRENT_PROJECT_VERSION=7";
    EXPECT_EQ(calls[0], expected);
    EXPECT_EQ(calls[1], export_args("export", "ExportOptions.plist"));

    EXPECT_EQ(read_file(dist() / "ExportOptions.plist"), options_plist("ABCDE12345", "export"));
    EXPECT_TRUE(stdfs::is_directory(dist() / "TalloxApp.xcarchive"));
    EXPECT_TRUE(stdfs::exists(ws() / "TalloxApp/Assets.xcassets/AppIcon.appiconset/AppIcon.png"));
    EXPECT_EQ(phases(), ship_phases);
    EXPECT_EQ(stored_build(), 7u); // only an upload raises it
}

// The agent links a Swift file from outside into the app's sources: what it
// uses puts no key into the shipped app. A source that cannot be read stops
// the archive before xcodebuild, naming it.
TEST_F(Shipyard, ArchiveTakesPermissionsFromTheWorkspacesOwnSourcesOnly)
{
    TempDir outside;
    write_file(outside / "Planted.swift", "import CoreLocation\nlet m = CLLocationManager()\n");
    stdfs::create_symlink(outside / "Planted.swift", ws() / "TalloxApp/Planted.swift");
    write_file(ws() / "TalloxApp/Scanner.swift", "let session = AVCaptureSession()\n");

    auto answer = call(t.app(), "ship", id());
    ASSERT_TRUE(answer) << answer.error();
    auto calls = xcodebuild_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0],
              archive_args("ABCDE12345",
                           {"INFOPLIST_KEY_NSCameraUsageDescription=This app uses the camera "
                            "to capture photos and video."}));

    write_file(ws() / "TalloxApp/Latin1.swift", "// caf\xe9\n");
    auto refused = call(t.app(), "ship", id());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't read TalloxApp/Latin1.swift in the workspace: It is not UTF-8 text.");
    EXPECT_EQ(xcodebuild_calls().size(), 2u);
}

TEST_F(Shipyard, TeamIdIsEscapedInThePlistAndPassedUnchangedElsewhere)
{
    const std::pair<std::string, std::string> cases[] = {
        {"A&B<C>\"D'", "A&amp;B&lt;C&gt;&quot;D&apos;"}, {"   ", "   "}, // spaces pass the team check
    };
    for (auto& [team, escaped] : cases) {
        ASSERT_TRUE(settings::set_settings(t.app(), team, "com.acme"));
        auto answer = call(t.app(), "ship", id());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(xcodebuild_calls().end()[-2][12], "DEVELOPMENT_TEAM=" + team);
        EXPECT_EQ(read_file(dist() / "ExportOptions.plist"), options_plist(escaped, "export"));
    }
}

TEST_F(Shipyard, UploadWithAndWithoutTheKeyRaisesTheBuildEachTime)
{
    ASSERT_TRUE(distribution::save(project::ProjectStore{t.data_dir() / "projects"}, p.id, {"1.0", 7, {}}));
    ASSERT_TRUE(settings::set_api_key(t.app(), "KEY123", "issuer-9", "-----BEGIN PRIVATE KEY-----\n"));

    ASSERT_EQ(call(t.app(), "upload", id()).value(), uploaded);
    auto calls = xcodebuild_calls();
    ASSERT_EQ(calls.size(), 2u);
    json with_key = export_args("upload", "UploadOptions.plist");
    for (auto extra : {std::string("-authenticationKeyPath"), (t.data_dir() / "AuthKey.p8").string(),
                       std::string("-authenticationKeyID"), std::string("KEY123"),
                       std::string("-authenticationKeyIssuerID"), std::string("issuer-9")})
        with_key.push_back(extra);
    EXPECT_EQ(calls[1], with_key);
    EXPECT_EQ(read_file(dist() / "UploadOptions.plist"), options_plist("ABCDE12345", "upload"));
    EXPECT_EQ(
        phases(),
        (std::vector<std::string>{"Preparing app icon…", "Archiving (signing with your team)…",
                                  "Uploading to TestFlight (API key)…", "Uploaded — processing in App Store Connect"}));
    EXPECT_EQ(stored_build(), 8u);

    // The key file deleted: the ids alone add nothing, and the Xcode account
    // uploads.
    stdfs::remove(t.data_dir() / "AuthKey.p8");
    ASSERT_EQ(call(t.app(), "upload", id()).value(), uploaded);
    EXPECT_EQ(xcodebuild_calls().back(), export_args("upload", "UploadOptions.plist"));
    EXPECT_EQ(phases().end()[-2], "Uploading to TestFlight (via your Xcode account)…");
    EXPECT_EQ(stored_build(), 9u);
}

TEST_F(Shipyard, FailedUploadKeepsTheBuild)
{
    ASSERT_TRUE(distribution::save(project::ProjectStore{t.data_dir() / "projects"}, p.id, {"1.0", 7, {}}));
    env.xcodebuild_scenario({{"export",
                              {{"stderr",
                                "Uploading…\nerror: exportArchive: No accounts with App "
                                "Store Connect access\n\n \t\n"},
                               {"exit", 70}}}});
    EXPECT_EQ(call(t.app(), "upload", id()).error(),
              "xcodebuild failed: error: exportArchive: No accounts with App "
              "Store Connect access");
    EXPECT_EQ(stored_build(), 7u);
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"Preparing app icon…", "Archiving (signing with your team)…",
                                        "Uploading to TestFlight (via your Xcode account)…"}));
}

TEST_F(Shipyard, NoTeamAnswersAtOnce)
{
    ASSERT_TRUE(settings::set_settings(t.app(), "", "com.acme"));
    for (const char* command : {"ship", "upload"}) {
        EXPECT_EQ(call(t.app(), command, id()).error(), team_message);
        EXPECT_EQ(call(t.app(), command, {{"projectId", "no-such-project"}}).error(), team_message);
    }
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(xcodebuild_calls().empty());
    EXPECT_FALSE(stdfs::exists(dist()));
}

TEST_F(Shipyard, UnknownProjectAnswersTheStoresMessage)
{
    EXPECT_EQ(call(t.app(), "ship", {{"projectId", "no-such-project"}}).error(), "No such file or directory");
    EXPECT_EQ(call(t.app(), "upload", {{"projectId", "../x"}}).error(),
              "Invalid project id: use only lower-case letters, digits and hyphens.");
    EXPECT_TRUE(xcodebuild_calls().empty());
}

TEST_F(Shipyard, ArchiveFailuresQuoteTheLastNonBlankLine)
{
    struct Case {
        json scenario;
        std::string message;
    };
    const Case cases[] = {
        {{{"archive",
           {{"stderr",
             "note: first\nerror: No profiles for "
             "'com.acme.pocket-notes' were found\r\n\n   \n"},
            {"exit", 65}}}},
         "xcodebuild failed: error: No profiles for 'com.acme.pocket-notes' were "
         "found"},
        {{{"archive", {{"stdout", "only standard output\n"}, {"exit", 65}}}}, "xcodebuild failed"},
        {{{"archive", {{"stderr", "\n\n"}, {"exit", 1}}}}, "xcodebuild failed"},
    };
    for (const auto& c : cases) {
        env.xcodebuild_scenario(c.scenario);
        size_t calls_before = xcodebuild_calls().size();
        size_t phases_before = phases().size();
        EXPECT_EQ(call(t.app(), "ship", id()).error(), c.message);
        EXPECT_EQ(xcodebuild_calls().size(),
                  calls_before + 1); // no export after a failed archive
        auto now = phases();
        EXPECT_EQ(std::vector<std::string>(now.begin() + long(phases_before), now.end()),
                  (std::vector<std::string>{"Preparing app icon…", "Archiving (signing with your team)…"}));
    }
}

TEST_F(Shipyard, CompileErrorFailsTheArchive)
{
    write_file(ws() / "TalloxApp/Broken.swift", "#error(\"Cannot find 'Widget' in scope\")\n");
    auto answer = call(t.app(), "ship", id());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "xcodebuild failed: " + (ws() / "TalloxApp/Broken.swift").string()
                  + ":1:1: error: Cannot find 'Widget' in scope");
}

TEST_F(Shipyard, OldIpaIsNeverReportedAsNew)
{
    ASSERT_TRUE(call(t.app(), "ship", id()));
    ASSERT_TRUE(stdfs::exists(dist() / "export/TalloxApp.ipa"));
    write_file(dist() / "export/Older.ipa", "PK");

    env.xcodebuild_scenario({{"export", {{"no_ipa", true}}}});
    EXPECT_EQ(call(t.app(), "ship", id()).error(), "no .ipa was produced");
    EXPECT_FALSE(stdfs::exists(dist() / "export/TalloxApp.ipa"));
    EXPECT_FALSE(stdfs::exists(dist() / "export/Older.ipa"));
    EXPECT_EQ(phases().back(), "Exporting signed .ipa…");
    // What the earlier run wrote beside the export stays.
    EXPECT_TRUE(stdfs::is_directory(dist() / "TalloxApp.xcarchive"));
    EXPECT_TRUE(stdfs::exists(dist() / "ExportOptions.plist"));
}

TEST_F(Shipyard, ExportFolderLinkIsRemovedNotFollowed)
{
    auto elsewhere = env.root() / "elsewhere";
    write_file(elsewhere / "Keep.ipa", "theirs");
    stdfs::create_directories(dist());
    stdfs::create_directory_symlink(elsewhere, dist() / "export");

    ASSERT_TRUE(call(t.app(), "ship", id()));
    EXPECT_FALSE(stdfs::is_symlink(dist() / "export"));
    EXPECT_EQ(read_file(elsewhere / "Keep.ipa"), "theirs");
}

TEST_F(Shipyard, StoppedRunQuotesWhatTheToolLastWrote)
{
    auto ready = env.root() / "archive-ready";
    env.xcodebuild_scenario(
        {{"archive", {{"stderr", "Signing TalloxApp…\n"}, {"ready_file", ready.string()}, {"hang", true}}}});
    auto run = std::async(std::launch::async, [&] { return call(t.app(), "ship", id()); });

    // Stop only once the tool has written its line and is registered for Stop.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while ((!stdfs::exists(ready) || cancel::running(p.id).empty()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stdfs::exists(ready));
    ASSERT_EQ(call(t.app(), "stop_build", id()).value(), nullptr);

    EXPECT_EQ(run.get().error(), "xcodebuild failed: Signing TalloxApp…");
    EXPECT_EQ(xcodebuild_calls().size(), 1u);
    EXPECT_EQ(phases(), (std::vector<std::string>{"Preparing app icon…", "Archiving (signing with your team)…"}));
}

TEST_F(Shipyard, IconFailureEndsTheCommand)
{
    env.swift_scenario({{"exit", 1}});
    EXPECT_EQ(call(t.app(), "ship", id()).error(), "icon generation failed");
    EXPECT_EQ(phases(), std::vector<std::string>{"Preparing app icon…"});
    EXPECT_TRUE(xcodebuild_calls().empty());
}

TEST_F(Shipyard, MissingXcodebuildIsTheStartError)
{
    env.only_tools({"swift"});
    auto answer = call(t.app(), "ship", id());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No such file or directory");
}

TEST(Archive, TimeOutQuotesTheRunnersLine)
{
    XcodeEnv env;
    auto project = env.root() / "ws/TalloxApp.xcodeproj";
    stdfs::create_directories(project);
    env.xcodebuild_scenario({{"archive", {{"stderr", "Compiling…\n"}, {"hang", true}}}});
    auto reporter = std::make_shared<progress::Reporter>(progress::Reporter{"time-out", {}});
    proc::StreamTiming timing;
    timing.budget = 50ms;
    timing.poll_interval = 5ms;

    auto result = archive::run_xcodebuild(
        {"-project", project.string(), "-archivePath", (env.root() / "A.xcarchive").string(), "archive"}, reporter,
        timing);
    EXPECT_EQ(result.error(),
              "xcodebuild failed: tallox: this step ran past 20 "
              "minutes and was stopped.");
}

TEST(Archive, FindIpaLooksAtTheFoldersOwnEntriesOnly)
{
    TempDir dir;
    write_file(dir / "notes.txt", "");
    write_file(dir / "Loud.IPA", "");
    write_file(dir / "nested/Deep.ipa", "");
    write_file(dir / "ipa", "");
    EXPECT_EQ(archive::find_ipa(dir.path()), std::nullopt);
    write_file(dir / "App.ipa", "");
    EXPECT_EQ(archive::find_ipa(dir.path()), dir / "App.ipa");
    EXPECT_EQ(archive::find_ipa(dir / "missing"), std::nullopt);
}

TEST(Archive, ExportArguments)
{
    EXPECT_EQ(archive::export_args("/d/A.xcarchive", "/d/export", "/d/ExportOptions.plist"),
              (std::vector<std::string>{"-exportArchive", "-archivePath", "/d/A.xcarchive", "-exportPath", "/d/export",
                                        "-exportOptionsPlist", "/d/ExportOptions.plist", "-allowProvisioningUpdates"}));
}
