/*
 * Tests workspace scaffolding. copy_template copies the project template into a destination only
 * when nothing is there yet, and leaves no workspace behind when a copy fails. template_dir finds
 * the template under the resource root or, failing that, in the source tree. ScopedResources
 * points the resource root at a test folder and clears it on destruction. The last test reads the
 * template's project file and scheme and checks that their object ids, target and settings agree.
 */
#include "core/resources.h"
#include "core/scaffold.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// Points the bundled resources at a folder for one test.
struct ScopedResources {
    // A set root sends template lookups to that folder; nullopt in the destructor clears the
    // override.
    explicit ScopedResources(const stdfs::path& root) { resources::set_root_for_tests(root); }
    ~ScopedResources() { resources::set_root_for_tests(std::nullopt); }
};

} // namespace

TEST(Scaffold, ScaffoldLeavesAnExistingDestinationAlone)
{
    TempDir dir;
    stdfs::create_directory(dir / "empty");
    write_file(dir / "partial" / "half.swift", "x");
    write_file(dir / "file", "x");
    // Each call succeeds without copying: an empty folder, a partly filled folder and a plain file
    // all count as an existing destination.
    for (const char* name : {"empty", "partial", "file"})
        ASSERT_TRUE(scaffold::copy_template(dir / name)) << name;
    EXPECT_TRUE(stdfs::is_empty(dir / "empty"));
    EXPECT_EQ(entries(dir / "partial"), std::vector<std::string>{"half.swift"});
    EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(Scaffold, FailedCopyLeavesNoWorkspace)
{
    TempDir dir;
    write_file(dir / "res" / "templates" / "ios-app" / "a.txt", "a");
    // A link to nothing cannot be copied.
    stdfs::create_symlink(dir / "missing", dir / "res" / "templates" / "ios-app" / "z-dangling");
    ScopedResources resources(dir / "res");
    // The parent exists beforehand, so the emptiness check shows the failed copy removed workspace
    // itself and nothing else.
    stdfs::create_directory(dir / "project");

    auto scaffolded = scaffold::copy_template(dir / "project" / "workspace");
    ASSERT_FALSE(scaffolded);
    // The message is the system's text for the link whose target does not exist.
    EXPECT_EQ(scaffolded.error(), "No such file or directory");
    EXPECT_TRUE(stdfs::is_empty(dir / "project"));
}

TEST(Scaffold, TemplateFallsBackToTheSourceTree)
{
    TempDir dir;
    // The resource root points at a folder that does not exist, so the template has to be found in
    // the source tree.
    ScopedResources resources(dir / "nothing-here");
    auto found = scaffold::template_dir();
    EXPECT_TRUE(stdfs::exists(found / "TalloxApp.xcodeproj" / "project.pbxproj")) << found;
}

TEST(Scaffold, TemplateProjectIsConsistent)
{
    auto root = scaffold::template_dir();
    std::string pbx = read_file(root / "TalloxApp.xcodeproj" / "project.pbxproj");
    std::string scheme = read_file(root / "TalloxApp.xcodeproj" / "xcshareddata" / "xcschemes" / "TalloxApp.xcscheme");
    ASSERT_FALSE(pbx.empty());
    ASSERT_FALSE(scheme.empty());

    // Every object id used is defined once, and the scheme builds the app target.
    std::regex id_re("\\b[0-9A-F]{24}\\b");
    std::regex def_re("\n\t\t([0-9A-F]{24}) (/\\*[^*]*\\*/ )?= \\{");
    std::set<std::string> defined, used;
    for (std::sregex_iterator it(pbx.begin(), pbx.end(), def_re), end; it != end; ++it)
        EXPECT_TRUE(defined.insert((*it)[1]).second) << "defined twice: " << (*it)[1];
    // Every 24-hex-digit word counts as a use, definitions included, so used equal to defined
    // means no id is referenced without a definition and none is defined but unused.
    for (std::sregex_iterator it(pbx.begin(), pbx.end(), id_re), end; it != end; ++it)
        used.insert(it->str());
    EXPECT_EQ(used, defined);
    std::smatch target;
    // The scheme's BlueprintIdentifier must be the id of the app's native target definition.
    ASSERT_TRUE(std::regex_search(scheme, target, std::regex("BlueprintIdentifier = \"([0-9A-F]{24})\"")));
    EXPECT_TRUE(std::regex_search(
        pbx, std::regex(target[1].str() + " /\\* TalloxApp \\*/ = \\{\n\t\t\tisa = PBXNativeTarget;")));

    // Sources are picked up from the folder itself, so new files build without
    // editing the project.
    EXPECT_NE(pbx.find("isa = PBXFileSystemSynchronizedRootGroup;\n\t\t\tpath = TalloxApp;"), std::string::npos);
    // Settings the generated app relies on, each matched as exact text.
    for (const char* setting : {"PRODUCT_BUNDLE_IDENTIFIER = com.norvadyn.tallox.hello;", "SDKROOT = iphoneos;",
                                "GENERATE_INFOPLIST_FILE = YES;", "ASSETCATALOG_COMPILER_APPICON_NAME = AppIcon;"})
        EXPECT_NE(pbx.find(setting), std::string::npos) << setting;
    // Balanced braces and parentheses catch an edit that broke the file's nesting.
    EXPECT_EQ(std::count(pbx.begin(), pbx.end(), '{'), std::count(pbx.begin(), pbx.end(), '}'));
    EXPECT_EQ(std::count(pbx.begin(), pbx.end(), '('), std::count(pbx.begin(), pbx.end(), ')'));
}

// ---- logs
// ---------------------------------------------------------------------
