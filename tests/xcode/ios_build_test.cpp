/*
 * Tests the pure parts of ios::build. BuildConfig factories and xcodebuild_args turn a simulator
 * or device debug build into an exact xcodebuild argument list, and product_app_path says where
 * the built .app lands. parse_build_output reduces raw build text to a BuildOutcome and an ordered
 * error list, and to_json serialises that report. No process runs here: every check compares
 * values built from fixed paths and ids.
 */
#include "xcode/ios_build.h"

#include <gtest/gtest.h>

using namespace ios::build;

namespace {

// A simulator debug build with no team, whose products go straight into the given folder.
BuildConfig simulator()
{
    return BuildConfig::simulator_debug("/w/TalloxApp.xcodeproj", "TalloxApp", "/w/.tallox-build/Products",
                                        "com.acme.notes", "My Notes");
}

BuildConfig device()
{
    // A device debug build with a team, using the given folder as its derived data path.
    return BuildConfig::device_debug("/w/TalloxApp.xcodeproj", "TalloxApp", "/w/.tallox-build/dd", "com.acme.notes",
                                     "My Notes", "QWE123RTY9");
}

TEST(BuildConfig, SimulatorArgumentsItemByItem)
{
    std::vector<std::string> expected = {
        "-project",
        "/w/TalloxApp.xcodeproj",
        "-target",
        "TalloxApp",
        "-configuration",
        "Debug",
        "-sdk",
        "iphonesimulator",
        "-arch",
        "arm64",
        "CODE_SIGNING_ALLOWED=NO",
        "PRODUCT_BUNDLE_IDENTIFIER=com.acme.notes",
        "INFOPLIST_KEY_CFBundleDisplayName=My Notes",
        "CONFIGURATION_BUILD_DIR=/w/.tallox-build/Products",
        "IPHONEOS_DEPLOYMENT_TARGET=26.0",
        "build",
    };
    // 16 items, with the build folder passed as CONFIGURATION_BUILD_DIR.
    EXPECT_EQ(xcodebuild_args(simulator()), expected);
    EXPECT_EQ(product_app_path(simulator()), "/w/.tallox-build/Products/TalloxApp.app");
    // Simulator builds carry no team; the team decides which argument layout is used.
    EXPECT_FALSE(simulator().team);
}

TEST(BuildConfig, DeviceArgumentsItemByItem)
{
    std::vector<std::string> expected = {
        "-project",
        "/w/TalloxApp.xcodeproj",
        "-scheme",
        "TalloxApp",
        "-configuration",
        "Debug",
        "-sdk",
        "iphoneos",
        "-destination",
        "generic/platform=iOS",
        "-derivedDataPath",
        "/w/.tallox-build/dd",
        "-allowProvisioningUpdates",
        "CODE_SIGNING_ALLOWED=YES",
        "DEVELOPMENT_TEAM=QWE123RTY9",
        "CODE_SIGN_STYLE=Automatic",
        "PRODUCT_BUNDLE_IDENTIFIER=com.acme.notes",
        "INFOPLIST_KEY_CFBundleDisplayName=My Notes",
        "TARGETED_DEVICE_FAMILY=1",
        "IPHONEOS_DEPLOYMENT_TARGET=26.0",
        "build",
    };
    EXPECT_EQ(xcodebuild_args(device()), expected);
    // For device builds the .app sits under the derived data path in
    // Build/Products/Debug-iphoneos.
    EXPECT_EQ(product_app_path(device()), "/w/.tallox-build/dd/Build/Products/Debug-iphoneos/TalloxApp.app");
}

// Setting a team on a simulator config switches to the device layout: 21 items instead of 16, with
// DEVELOPMENT_TEAM at index 14. The product path then appends Build/Products/Debug-iphoneos to the
// Products folder.
TEST(BuildConfig, TeamAloneDecidesTheKind)
{
    auto c = simulator();
    c.team = "T";
    auto args = xcodebuild_args(c);
    ASSERT_EQ(args.size(), 21u);
    EXPECT_EQ(args[7],
              "iphonesimulator"); // the record's sdk is passed through as it is
    EXPECT_EQ(args[14], "DEVELOPMENT_TEAM=T");
    EXPECT_EQ(product_app_path(c), "/w/.tallox-build/Products/Build/Products/Debug-iphoneos/TalloxApp.app");
}

TEST(BuildConfig, PathsBecomeLossyUtf8Text)
{
    // The byte 0xff is not valid UTF-8 in either path.
    auto c = BuildConfig::simulator_debug("/w\xff/TalloxApp.xcodeproj", "TalloxApp", "/w\xff/P", "b", "n");
    auto args = xcodebuild_args(c);
    // The bad byte becomes the replacement character (EF BF BD) in the project path at index 1 and
    // in CONFIGURATION_BUILD_DIR at index 13.
    EXPECT_EQ(args[1], "/w\xEF\xBF\xBD/TalloxApp.xcodeproj");
    EXPECT_EQ(args[13], "CONFIGURATION_BUILD_DIR=/w\xEF\xBF\xBD/P");
    auto d = BuildConfig::device_debug("/p", "S", "/d\xfe", "b", "n", "T");
    // In the device layout, index 11 is the derived data path that follows -derivedDataPath.
    EXPECT_EQ(xcodebuild_args(d)[11], "/d\xEF\xBF\xBD");
}

// One row of the parse table: the input text, plus the outcome and error lines it must produce, in
// order.
struct ParseCase {
    const char* name;
    std::string output;
    BuildOutcome outcome;
    std::vector<std::string> errors;
};

// Rules the rows pin down. Success needs a line that, once trimmed, is exactly the marker; errors
// do not cancel it. Any line containing "error:" is kept trimmed, with duplicates included. After
// a line that is exactly the failed-commands heading, indented lines count as errors until a blank
// or whitespace-only line. CR before LF is dropped, but a lone CR stays inside the line. Empty
// output counts as failure.
TEST(ParseBuildOutput, Table)
{
    const auto S = BuildOutcome::Succeeded;
    const auto F = BuildOutcome::Failed;
    std::vector<ParseCase> cases = {
        {"empty", "", F, {}},
        {"marker with warnings only", "/w/A.swift:3:1: warning: unused\n** BUILD SUCCEEDED **\n", S, {}},
        {"errors and the marker still succeed",
         "/w/A.swift:1:1: error: x\n** BUILD SUCCEEDED **\n",
         S,
         {"/w/A.swift:1:1: error: x"}},
        {"duplicates kept",
         "a.swift:1:1: error: same\na.swift:1:1: error: same\n",
         F,
         {"a.swift:1:1: error: same", "a.swift:1:1: error: same"}},
        {"indented error trimmed", "    a.swift:2:3: error: bad   \n", F, {"a.swift:2:3: error: bad"}},
        {"failed-commands section",
         "** BUILD FAILED **\n\nThe following build commands failed:\n"
         "\tSwiftCompile normal arm64 /w/A.swift (in target 'T' from project "
         "'T')\n"
         "(1 failure)\nan ordinary line\n",
         F,
         {"SwiftCompile normal arm64 /w/A.swift (in target 'T' from project "
          "'T')"}},
        {"blank line ends the section",
         "The following build commands failed:\n\tStepOne\n\n\tNotAStep\n",
         F,
         {"StepOne"}},
        {"whitespace-only line ends the section",
         "The following build commands failed:\n\tStepOne\n  \t \n\tNotAStep\n",
         F,
         {"StepOne"}},
        {"error line with the heading does not open the section",
         "error: The following build commands failed\n\tNotAStep\n",
         F,
         {"error: The following build commands failed"}},
        {"error line inside the section keeps it open",
         "The following build commands failed:\n\tStepOne\nx error: "
         "y\n\tStepTwo\n(2 failures)\n",
         F,
         {"StepOne", "x error: y", "StepTwo"}},
        {"CRLF line endings", "a.swift:1:1: error: crlf\r\n** BUILD SUCCEEDED **\r\n", S, {"a.swift:1:1: error: crlf"}},
        {"last line without a line feed counts", "x\na.swift:1:1: error: tail", F, {"a.swift:1:1: error: tail"}},
        {"marker without a line feed", "** BUILD SUCCEEDED **", S, {}},
        {"marker with surrounding blanks", "  \t** BUILD SUCCEEDED **  \n", S, {}},
        {"marker inside an echoed source line is no success",
         "/w/A.swift:4:9: error: nope\n    print(\"** BUILD SUCCEEDED **\")\n",
         F,
         {"/w/A.swift:4:9: error: nope"}},
        {"marker followed by other text is no success", "** BUILD SUCCEEDED ** (cached)\n", F, {}},
        {"invalid UTF-8 is replaced", "a.swift:1:1: error: caf\xe9!\n", F, {"a.swift:1:1: error: caf\xEF\xBF\xBD!"}},
        {"a lone carriage return stays inside the line", "a\rb error: c\n", F, {"a\rb error: c"}},
    };
    // SCOPED_TRACE labels each failure with the case name, so one loop covers every row.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = parse_build_output(c.output);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.errors, c.errors);
    }
}

// Roughly 8 MB of error-free lines come before one error and the marker at the very end. Both must
// still be found, so nothing is cut off or capped.
TEST(ParseBuildOutput, MegabytesOfOutput)
{
    std::string output;
    const std::string noise = "CompileSwift normal arm64 /w/TalloxApp/SomeLongFileName.swift (in "
                              "target 'TalloxApp')\n";
    while (output.size() < 8'000'000)
        output += noise;
    output += "/w/A.swift:9:9: error: late\n** BUILD SUCCEEDED **\n";
    auto report = parse_build_output(output);
    EXPECT_EQ(report.outcome, BuildOutcome::Succeeded);
    EXPECT_EQ(report.errors, std::vector<std::string>{"/w/A.swift:9:9: error: late"});
}

TEST(BuildReportJson, KeysInOrder)
{
    BuildReport r{BuildOutcome::Failed, {"x error: y"}};
    // Keys come in the order outcome then errors, and the outcome is written in lowercase.
    EXPECT_EQ(to_json(r).dump(), R"({"outcome":"failed","errors":["x error: y"]})");
    EXPECT_EQ(to_json(BuildReport{BuildOutcome::Succeeded, {}}).dump(), R"({"outcome":"succeeded","errors":[]})");
}

} // namespace
