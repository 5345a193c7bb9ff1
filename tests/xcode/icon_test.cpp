/*
 * Tests icon::ensure_icon, which makes sure a workspace's AppIcon set holds an icon image and a
 * Contents.json, drawing a missing image by running a bundled Swift script through swift. Each
 * case builds an XcodeEnv, whose scripted tools log their arguments, then checks the files on disk
 * and the swift call log. An icon file already in place, even a dangling link, means nothing runs
 * and nothing is rewritten. A failed script leaves no Contents.json, so the next call tries again.
 * A script that succeeds without writing a PNG still gets a Contents.json.
 */
#include "xcode/icon.h"

#include "xcode_env.h"

#include <gtest/gtest.h>

using testing_support::read_file;
using testing_support::write_file;
using xcode_test::XcodeEnv;

namespace {

// The exact bytes ensure_icon must write: one universal 1024x1024 iOS image named AppIcon.png,
// indented with two spaces and ending in a line feed.
const std::string expected_contents = "{\n"
                                      "  \"images\" : [\n"
                                      "    {\n"
                                      "      \"filename\" : \"AppIcon.png\",\n"
                                      "      \"idiom\" : \"universal\",\n"
                                      "      \"platform\" : \"ios\",\n"
                                      "      \"size\" : \"1024x1024\"\n"
                                      "    }\n"
                                      "  ],\n"
                                      "  \"info\" : {\n"
                                      "    \"author\" : \"xcode\",\n"
                                      "    \"version\" : 1\n"
                                      "  }\n"
                                      "}\n";

// Reads four bytes at `at` as a big-endian unsigned number. Each char is cast through uint8_t
// first so a byte such as 0x89 is not sign-extended. For example, bytes 00 00 04 00 give 1024.
uint32_t be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8
        | uint32_t(uint8_t(s[at + 3]));
}

TEST(Icon, ContentsJsonBytes)
{
    // contents_json must match byte for byte, including the trailing line feed.
    EXPECT_EQ(std::string(icon::contents_json), expected_contents);
}

TEST(Icon, ScriptIsBundled)
{
    // The script must exist as a regular file where script_path points, so a build can run it.
    EXPECT_TRUE(std::filesystem::is_regular_file(icon::script_path())) << icon::script_path();
    EXPECT_EQ(icon::script_path().filename(), "icon_gen.swift");
}

TEST(Icon, FreshWorkspaceGetsIconAndContents)
{
    XcodeEnv env;
    auto ws = env.root() / "ws";
    // The workspace folder does not exist yet, so ensure_icon must create the whole
    // AppIcon.appiconset path itself.
    ASSERT_TRUE(icon::ensure_icon(ws, "Fresh Notes"));

    auto dir = ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset";
    EXPECT_EQ(read_file(dir / "Contents.json"), expected_contents);
    auto calls = env.log("swift");
    ASSERT_EQ(calls.size(), 1u);
    // The three arguments are the script path, the display name and the output path.
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_EQ(calls[0][0], icon::script_path().string());
    EXPECT_EQ(calls[0][1], "Fresh Notes");
    // Drawn in a private folder that is gone afterwards, then moved in.
    std::filesystem::path drawn = calls[0][2].get<std::string>();
    EXPECT_EQ(drawn.filename(), "AppIcon.png");
    EXPECT_FALSE(std::filesystem::exists(drawn.parent_path()));

    auto png = read_file(dir / "AppIcon.png");
    // The header reads below go up to byte 23, so at least 24 bytes must be there.
    ASSERT_GT(png.size(), 24u);
    // After the 8-byte PNG signature come a 4-byte chunk length and then the IHDR type at offset
    // 12. The width sits at 16 and the height at 20, both big-endian, and both must be 1024.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 1024u);
    EXPECT_EQ(be32(png, 20), 1024u);
}

TEST(Icon, ExistingIconIsKeptAndNothingRuns)
{
    XcodeEnv env;
    auto ws = env.root() / "ws";
    auto dir = ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset";
    // Neither file is valid, yet neither may be replaced: presence alone counts.
    write_file(dir / "AppIcon.png", "not even a png");
    write_file(dir / "Contents.json", "{\"mine\":true}");

    ASSERT_TRUE(icon::ensure_icon(ws, "Kept"));
    EXPECT_EQ(read_file(dir / "AppIcon.png"), "not even a png");
    EXPECT_EQ(read_file(dir / "Contents.json"), "{\"mine\":true}");
    EXPECT_TRUE(env.log("swift").empty());
}

TEST(Icon, LinkAtTheIconNameCountsAsAnIcon)
{
    XcodeEnv env;
    auto ws = env.root() / "ws";
    auto dir = ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset";
    std::filesystem::create_directories(dir);
    // The link points at a file that does not exist, so it dangles. It still counts as an icon,
    // and nothing is written through it.
    std::filesystem::create_symlink(env.root() / "elsewhere.png", dir / "AppIcon.png");

    ASSERT_TRUE(icon::ensure_icon(ws, "Linked"));
    EXPECT_TRUE(env.log("swift").empty());
    EXPECT_FALSE(std::filesystem::exists(env.root() / "elsewhere.png"));
}

TEST(Icon, FailedScriptWritesNoContents)
{
    XcodeEnv env;
    // swift exits with 1 and prints an error, so drawing fails.
    env.swift_scenario({{"exit", 1}, {"stderr", "error: script crashed\n"}});
    auto ws = env.root() / "ws";
    auto result = icon::ensure_icon(ws, "Broken");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "icon generation failed");
    EXPECT_FALSE(std::filesystem::exists(ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset/Contents.json"));

    // The next build tries again.
    env.swift_scenario(json::object());
    ASSERT_TRUE(icon::ensure_icon(ws, "Broken"));
    // One call from the failed attempt and one from the retry.
    EXPECT_EQ(env.log("swift").size(), 2u);
}

TEST(Icon, SuccessWithoutPngStillWritesContents)
{
    XcodeEnv env;
    // The scenario makes swift succeed without writing the PNG.
    env.swift_scenario({{"write", false}});
    auto ws = env.root() / "ws";
    ASSERT_TRUE(icon::ensure_icon(ws, "Quiet"));
    auto dir = ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset";
    EXPECT_FALSE(std::filesystem::exists(dir / "AppIcon.png"));
    EXPECT_EQ(read_file(dir / "Contents.json"), expected_contents);
}

TEST(Icon, MissingSwift)
{
    XcodeEnv env(XcodeEnv::Tools::None);
    auto result = icon::ensure_icon(env.root() / "ws", "No Swift");
    ASSERT_FALSE(result);
    // The error carries the operating system's message for the spawn failure.
    EXPECT_EQ(result.error(), "failed to run swift: No such file or directory");
}

TEST(Icon, FolderThatCannotBeCreated)
{
    XcodeEnv env;
    auto ws = env.root() / "ws";
    // A plain file named TalloxApp blocks the directory creation, so ensure_icon fails before
    // swift is ever started.
    write_file(ws / "TalloxApp", "a file where the folder should be");
    auto result = icon::ensure_icon(ws, "Blocked");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_TRUE(env.log("swift").empty());
}

} // namespace
