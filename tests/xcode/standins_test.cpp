// The command-line contracts of the stand-ins that other parts and the
// browser tests rely on beyond what the build and device tests already drive.

#include "platform/process.h"
#include "xcode_env.h"

#include <gtest/gtest.h>

using testing_support::read_file;
using testing_support::write_file;
using xcode_test::XcodeEnv;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    std::string err_fragment; // in standard error; empty: not checked
    std::string out_fragment; // in standard output; empty: not checked
};

TEST(StandIns, ExitCodesAndMessages)
{
    XcodeEnv env;
    std::vector<Case> cases = {
        {"open without arguments", {"open"}, 1, "Usage: open", ""},
        {"open the Simulator", {"open", "-a", "Simulator"}, 0, "", ""},
        {"open a file without a display", {"open", "-t", "/nonexistent/build.log"}, 0, "", ""},
        {"xcodebuild version", {"xcodebuild", "-version"}, 0, "", "Xcode 26.0"},
        {"xcodebuild without the project", {"xcodebuild", "-project", "/nope/T.xcodeproj", "build"}, 66,
         "xcodebuild: error: '/nope/T.xcodeproj' does not exist.", ""},
        {"swift without its script", {"swift", "/nope/icon_gen.swift", "N", "/tmp/x.png"}, 1,
         "no such file or directory", ""},
        {"xcrun with an unknown tool", {"xcrun", "altool"}, 72, "unable to find utility \"altool\"", ""},
        {"simctl boot of a booted simulator", {"xcrun", "simctl", "boot", "6A1F3C2E-7B4D-4E8A-9C10-2D3E4F5A6B71"},
         149, "Unable to boot device in current state: Booted", ""},
        {"simctl launch of an app not installed", {"xcrun", "simctl", "launch", "booted", "com.nope"}, 4,
         "The request to open \"com.nope\" failed.", ""},
        {"simctl list booted as text", {"xcrun", "simctl", "list", "devices", "booted"}, 0, "",
         "iPhone 17 Pro (6A1F3C2E-7B4D-4E8A-9C10-2D3E4F5A6B71) (Booted)"},
        {"devicectl launch on an unknown device",
         {"xcrun", "devicectl", "device", "process", "launch", "--device", "X", "com.a"}, 1,
         "ERROR: The specified device was not found.", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = process::run(c.argv);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, c.exit_code);
        EXPECT_NE(run->err.find(c.err_fragment), std::string::npos) << run->err;
        EXPECT_NE(run->out.find(c.out_fragment), std::string::npos) << run->out;
    }
}

TEST(StandIns, OpenRecordsEachCallAsOneJsonLine)
{
    XcodeEnv env;
    ASSERT_TRUE(process::run({"open", "-a", "Simulator"}));
    ASSERT_TRUE(process::run({"open", "https://example.com/a b?c=\"d\""}));
    EXPECT_EQ(env.log("open"),
              (std::vector<json>{json({"-a", "Simulator"}), json({"https://example.com/a b?c=\"d\""})}));
}

TEST(StandIns, ScenarioRulesMatchByPrefix)
{
    XcodeEnv env;
    env.xcrun_scenario({{"rules",
                         {{{"match", {"simctl", "list", "runtimes"}}, {"stdout", "first\n"}, {"exit", 3}},
                          {{"match", {"simctl", "list"}}, {"stderr", "noted\n"}}}}});
    auto runtimes = process::run({"xcrun", "simctl", "list", "runtimes"});
    ASSERT_TRUE(runtimes);
    EXPECT_EQ(runtimes->exit_code, 3);
    EXPECT_EQ(runtimes->out, "first\n");

    // A rule without an exit status prints and then plays the tool as usual.
    auto devices = process::run({"xcrun", "simctl", "list", "devices", "-j"});
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->exit_code, 0);
    EXPECT_EQ(devices->err, "noted\n");
    EXPECT_TRUE(json::parse(devices->out).contains("devices"));
}

TEST(StandIns, ScreenshotNeedsABootedSimulator)
{
    XcodeEnv env;
    auto png = env.root() / "shot.png";
    ASSERT_EQ(process::run({"xcrun", "simctl", "shutdown", "all"})->exit_code, 0);
    auto refused = process::run({"xcrun", "simctl", "io", "booted", "screenshot", png.string()});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_code, 149);
    EXPECT_EQ(refused->err, "No devices are booted.\n");
    EXPECT_FALSE(std::filesystem::exists(png));
}

} // namespace
