/*
 * Tests the project store under the data folder's "projects" directory. They cover creating,
 * listing, renaming, deleting and restoring projects, checking ids, scaffolding a workspace from
 * the template, and reading, clearing and opening a project's build and console logs. Most tests
 * go through call(), which runs a command by name with JSON arguments, so they check the answers a
 * caller sees; a few use project::store directly. create_at pins the clock so ids and created_at
 * are known in advance. put_manifest writes bare manifests that play the part of folders the store
 * did not make itself.
 */
#include "command_call.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "platform/clocks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// The single message every rejected id gets, whichever command or store call rejected it.
const std::string bad_id = "Invalid project id: use only lower-case letters, digits and hyphens.";
// Put before the kept tail of a cut log, followed by a line feed.
const std::string note = "…(earlier output truncated — open in editor for the full log)…";

// A project made while the clock reads a fixed instant.
Result<project::Project> create_at(TestApp& t, const std::string& name, int64_t millis)
{
    // While this clock exists, create_project reads the given instant. The id ends in the
    // milliseconds and created_at holds whole seconds, so 1,700,000,000,123 ms gives created_at
    // 1,700,000,000.
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, clocks::WallTime(std::chrono::milliseconds(millis)));
    return project::create_project(t.app(), name);
}

stdfs::path projects(TestApp& t) { return t.data_dir() / "projects"; }

// A project folder with just a manifest, as a sync or an older version may leave it.
void put_manifest(TestApp& t, const std::string& id, const std::string& text)
{
    write_file(projects(t) / id / "project.json", text);
}

// A minimal valid manifest whose name is the id and whose bundle_id is "b." plus the id.
std::string manifest(const std::string& id, uint64_t created_at)
{
    return json{{"id", id}, {"name", id}, {"bundle_id", "b." + id}, {"created_at", created_at}}.dump();
}

std::vector<std::string> ids_of(const json& list)
{
    std::vector<std::string> out;
    for (const auto& p : list)
        out.push_back(p.at("id").get<std::string>());
    return out;
}

// Sorted file names, so folder contents can be compared whatever order the listing gives.
std::vector<std::string> entries(const stdfs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The folder inside the workspace where build.log, the console logs and thumbnail.png are read
// from.
stdfs::path build_dir_of(TestApp& t, const std::string& id)
{
    return projects(t) / id / "workspace" / ".tallox-build";
}

} // namespace

// ---- ids and slugs ----------------------------------------------------------

TEST(ProjectStore, Slugs)
{
    // Lower-case ASCII letters and digits are kept, upper case is lowered, and each run of other
    // characters becomes one hyphen. Hyphens at either end are dropped, and an empty result
    // becomes "app". For example "Café Olé" loses both é, and the space becomes a hyphen, giving
    // "caf-ol".
    const std::pair<std::string, std::string> cases[] = {
        {"My Cool App!", "my-cool-app"},
        {"Café Olé", "caf-ol"},
        {"__Hello__World__", "hello-world"},
        {"", "app"},
        {"!!!", "app"},
        {"日本語", "app"},
        {"A  B", "a-b"},
        {"-x-", "x"},
        {"Shop 2", "shop-2"},
        {"Ünïcode Ⅻ end", "n-code-end"},
    };
    for (const auto& [name, slug] : cases)
        EXPECT_EQ(project::slugify(name), slug) << name;
}

TEST(ProjectStore, IdCheck)
{
    // Rejected are empty ids, dots, slashes, upper case, spaces, non-ASCII characters and control
    // characters. A lone "-" passes, since only the allowed characters are checked.
    for (std::string id : {"", ".", "..", "/", "a/b", "/abs", "A", "a b", "a.b", "é", "a\n"}) {
        auto checked = project::check_id(id);
        ASSERT_FALSE(checked) << id;
        EXPECT_EQ(checked.error(), bad_id);
    }
    for (std::string id : {"my-app-1700000000000", "app-0", "-", "x"})
        EXPECT_TRUE(project::check_id(id)) << id;
}

// Each command checks the id before building any path, so traversal forms like "x/../.." and
// "../projects/x" fail with the id message. The files planted outside the store and in project x
// stay as they were.
TEST(ProjectStore, EveryCommandRefusesABadIdBeforeTouchingTheDisk)
{
    TestApp t;
    // Something outside the store that a bad id could reach.
    write_file(t.data_dir() / "settings.json", "{}");
    write_file(t.data_dir() / "projects" / "x" / "workspace" / ".tallox-build" / "build.log", "log");
    const json calls[] = {
        {{"cmd", "rename_project"}, {"args", {{"name", "n"}}}},
        {{"cmd", "delete_project"}, {"args", json::object()}},
        {{"cmd", "read_build_log"}, {"args", json::object()}},
        {{"cmd", "read_console_log"}, {"args", json::object()}},
        {{"cmd", "open_build_log"}, {"args", json::object()}},
        {{"cmd", "open_console_log"}, {"args", json::object()}},
        {{"cmd", "clear_log"}, {"args", {{"which", "build"}}}},
        {{"cmd", "project_thumbnail"}, {"args", json::object()}},
    };
    for (std::string id : {"", "..", "/", "a/b", "A", "x/../..", "../projects/x"}) {
        for (const auto& c : calls) {
            json args = c["args"];
            args["id"] = id;
            auto answer = call(t.app(), c["cmd"], args);
            ASSERT_FALSE(answer) << c["cmd"] << " " << id;
            EXPECT_EQ(answer.error(), bad_id) << c["cmd"] << " " << id;
        }
    }
    EXPECT_EQ(read_file(t.data_dir() / "settings.json"), "{}");
    EXPECT_EQ(read_file(build_dir_of(t, "x") / "build.log"), "log");

    // The store's own entry points check ids too: restore with "../escape" fails and creates
    // nothing, and workspace_path("..") fails.
    auto st = project::store(t.app()).value();
    EXPECT_FALSE(st.restore({"../escape", "n", "b", 1}));
    EXPECT_FALSE(stdfs::exists(t.data_dir() / "escape"));
    EXPECT_FALSE(st.workspace_path(".."));
}

// ---- create, list, rename, delete, restore ----------------------------------

TEST(ProjectStore, CreateMakesFolderWorkspaceAndManifest)
{
    TestApp t;
    // The id is the slug, a hyphen and the milliseconds. The bundle_id is the default prefix plus
    // the slug.
    auto p = create_at(t, "My Cool App!", 1'700'000'000'123);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->id, "my-cool-app-1700000000123");
    EXPECT_EQ(p->name, "My Cool App!");
    EXPECT_EQ(p->bundle_id, "com.example.my-cool-app");
    EXPECT_EQ(p->created_at, 1'700'000'000u);

    auto folder = projects(t) / p->id;
    // The manifest is written with two-space indent, with keys in the order id, name, bundle_id,
    // created_at and no final line feed.
    EXPECT_EQ(read_file(folder / "project.json"),
              "{\n  \"id\": \"my-cool-app-1700000000123\",\n  \"name\": \"My Cool App!\",\n"
              "  \"bundle_id\": \"com.example.my-cool-app\",\n  \"created_at\": 1700000000\n}");
    // The workspace is whole, and no temporary copy is left beside it.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"project.json", "workspace"}));
    for (const char* rel : {"TalloxApp.xcodeproj/project.pbxproj",
                            "TalloxApp.xcodeproj/xcshareddata/xcschemes/TalloxApp.xcscheme",
                            "TalloxApp/TalloxApp.swift", "TalloxApp/ContentView.swift",
                            "TalloxApp/Assets.xcassets/AppIcon.appiconset/Contents.json",
                            "TalloxApp/PrivacyInfo.xcprivacy"})
        EXPECT_TRUE(stdfs::is_regular_file(folder / "workspace" / rel)) << rel;
}

TEST(ProjectStore, CreateThroughTheRouterAnswersTheRecord)
{
    TestApp t;
    // Through the router the answer is the manifest record. Its id ends in the current time as 13
    // digits of milliseconds, and listing returns exactly that one record.
    auto answer = call(t.app(), "create_project", {{"name", "Shop 2"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("name"), "Shop 2");
    EXPECT_EQ(answer->at("bundle_id"), "com.example.shop-2");
    EXPECT_TRUE(std::regex_match(answer->at("id").get<std::string>(), std::regex("shop-2-[0-9]{13}")));
    EXPECT_EQ(call(t.app(), "list_projects").value(), json::array({*answer}));
}

TEST(ProjectStore, BundlePrefix)
{
    // A prefix made only of whitespace, including a tab and a no-break space, falls back to the
    // default. Any other prefix is used as it stands, leading space included, with "." and the
    // slug added.
    const std::pair<std::string, std::string> cases[] = {
        {"com.acme", "com.acme.x"},
        {"  ", "com.example.x"},
        {"\t\u00a0", "com.example.x"},
        {" com.acme", " com.acme.x"},
    };
    for (const auto& [prefix, bundle_id] : cases) {
        TestApp t;
        ASSERT_TRUE(settings::set_settings(t.app(), "", prefix));
        EXPECT_EQ(create_at(t, "X", 1).value().bundle_id, bundle_id);
    }
}

// A second project with the same slug in the same millisecond moves on to the next number, 5000
// then 5001, instead of clashing with the first folder.
TEST(ProjectStore, SameNameInTheSameMillisecondGetsItsOwnFolder)
{
    TestApp t;
    auto first = create_at(t, "Twin", 5000).value();
    auto second = create_at(t, "Twin", 5000).value();
    EXPECT_EQ(first.id, "twin-5000");
    EXPECT_EQ(second.id, "twin-5001");
    EXPECT_EQ(project::list_projects(t.app()).value().size(), 2u);
}

// A clock at −5,000 ms is read as 0 for both the id suffix and created_at.
TEST(ProjectStore, ClockBefore1970ReadsAsZero)
{
    TestApp t;
    auto p = create_at(t, "Old", -5000).value();
    EXPECT_EQ(p.id, "old-0");
    EXPECT_EQ(p.created_at, 0u);
}

// Listing on a fresh installation answers an empty array and does not create the projects folder.
TEST(ProjectStore, FreshInstallationListsNothing)
{
    TestApp t;
    EXPECT_EQ(call(t.app(), "list_projects").value(), json::array());
    EXPECT_FALSE(stdfs::exists(projects(t)));
}

// Listing sorts by created_at, newest first, and silently skips any entry it cannot read as a
// valid manifest: the empty folder, a missing, negative or fractional created_at, a non-string
// name, broken JSON and the loose file.
TEST(ProjectStore, ListIsNewestFirstAndSkipsWhatIsNotAManifest)
{
    TestApp t;
    put_manifest(t, "old-1", manifest("old-1", 100));
    put_manifest(t, "new-1", manifest("new-1", 300));
    put_manifest(t, "mid-1", manifest("mid-1", 200));
    // Not projects: no manifest, a manifest without created_at, bad values,
    // broken JSON, a plain file in the root.
    stdfs::create_directories(projects(t) / "empty-1");
    put_manifest(t, "nodate-1", R"({"id":"nodate-1","name":"n","bundle_id":"b"})");
    put_manifest(t, "negative-1", R"({"id":"n","name":"n","bundle_id":"b","created_at":-1})");
    put_manifest(t, "fraction-1", R"({"id":"n","name":"n","bundle_id":"b","created_at":1.5})");
    put_manifest(t, "numname-1", R"({"id":"n","name":5,"bundle_id":"b","created_at":1})");
    put_manifest(t, "broken-1", "{");
    write_file(projects(t) / "stray.txt", "x");

    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()),
              (std::vector<std::string>{"new-1", "mid-1", "old-1"}));
}

// Projects with the same created_at keep the order of the folder listing, so expected is built
// from the same directory_iterator order after the one newer project.
TEST(ProjectStore, EqualTimesKeepTheFolderListingOrder)
{
    TestApp t;
    for (std::string id : {"a-1", "b-1", "c-1", "d-1"})
        put_manifest(t, id, manifest(id, 7));
    put_manifest(t, "newest-1", manifest("newest-1", 8));
    std::vector<std::string> expected{"newest-1"};
    for (const auto& e : stdfs::directory_iterator(projects(t)))
        if (e.path().filename() != "newest-1")
            expected.push_back(e.path().filename().string());
    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()), expected);
}

// load accepts the keys in any order and drops unknown ones, and to_json gives back only the four
// fields.
TEST(ProjectStore, LoadAcceptsAnyKeyOrderAndIgnoresUnknownKeys)
{
    TestApp t;
    put_manifest(t, "p-1", R"({"created_at":9,"extra":[1],"bundle_id":"b","name":"N","id":"p-1"})");
    auto p = project::store(t.app()).value().load("p-1");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(json(project::to_json(*p)), (json{{"id", "p-1"}, {"name", "N"}, {"bundle_id", "b"}, {"created_at", 9}}));
}

TEST(ProjectStore, RenameChangesOnlyTheName)
{
    TestApp t;
    auto p = create_at(t, "Before", 42'000).value();
    // Renaming accepts an empty name, leaves id, bundle_id and created_at as they were, and writes
    // the change to disk; created_at is 42,000 ms as 42 s.
    auto renamed = call(t.app(), "rename_project", {{"id", p.id}, {"name", ""}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, (json{{"id", p.id}, {"name", ""}, {"bundle_id", p.bundle_id}, {"created_at", 42}}));
    EXPECT_EQ(project::store(t.app()).value().load(p.id).value().name, "");

    // Renaming a project that does not exist answers the system's missing-file text and creates no
    // folder for it.
    auto missing = call(t.app(), "rename_project", {{"id", "gone-1"}, {"name", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(stdfs::exists(projects(t) / "gone-1"));
}

TEST(ProjectStore, DeleteRemovesOnlyTheProjectFolder)
{
    TestApp t;
    auto keep = create_at(t, "Keep", 1).value();
    auto drop = create_at(t, "Drop", 2).value();
    write_file(projects(t) / drop.id / "chat.json", "[]");
    // Delete answers null and removes the whole folder, including files the store did not create,
    // such as chat.json. Other projects are left.
    ASSERT_EQ(call(t.app(), "delete_project", {{"id", drop.id}}).value(), nullptr);
    EXPECT_FALSE(stdfs::exists(projects(t) / drop.id));
    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()), std::vector<std::string>{keep.id});

    // A second delete of the same id fails with the missing-file text.
    auto again = call(t.app(), "delete_project", {{"id", drop.id}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No such file or directory");
}

TEST(ProjectStore, RestoreKeepsAnExistingWorkspace)
{
    TestApp t;
    auto st = project::store(t.app()).value();
    // workspace_path gives a path even for a project with no manifest yet, so a workspace can
    // exist before restore.
    write_file(st.workspace_path("cloud-7").value() / "TalloxApp" / "Mine.swift", "// edited");
    ASSERT_TRUE(st.restore({"cloud-7", "From Cloud", "com.a.from-cloud", 7}));
    // restore writes the manifest but does not scaffold over a workspace that exists, so only the
    // edited folder is there.
    EXPECT_EQ(entries(projects(t) / "cloud-7" / "workspace"), std::vector<std::string>{"TalloxApp"});
    EXPECT_EQ(st.load("cloud-7").value().name, "From Cloud");

    // A restore with no workspace scaffolds the template into a new one.
    ASSERT_TRUE(st.restore({"cloud-8", "Fresh", "com.a.fresh", 8}));
    EXPECT_TRUE(stdfs::exists(st.workspace_path("cloud-8").value() / "TalloxApp.xcodeproj"));
}

TEST(ProjectStore, WithoutADataFolderCommandsAnswerTheResolversMessage)
{
    // A default app::App has no data folder. Each command answers the resolver's message, and the
    // arguments carry both name and id so each command has the inputs it reads.
    app::App nowhere;
    for (const char* cmd : {"list_projects", "create_project", "read_build_log"}) {
        auto answer = call(nowhere, cmd, {{"name", "x"}, {"id", "x-1"}});
        ASSERT_FALSE(answer) << cmd;
        EXPECT_EQ(answer.error(), "Couldn't find the application data folder.");
    }
}

// ---- the template and scaffolding -------------------------------------------

TEST(ProjectStore, ScaffoldLeavesAnExistingDestinationAlone)
{
    TempDir dir;
    stdfs::create_directory(dir / "empty");
    write_file(dir / "partial" / "half.swift", "x");
    write_file(dir / "file", "x");
    for (const char* name : {"empty", "partial", "file"})
        ASSERT_TRUE(ios::scaffold_into(dir / name)) << name;
    EXPECT_TRUE(stdfs::is_empty(dir / "empty"));
    EXPECT_EQ(entries(dir / "partial"), std::vector<std::string>{"half.swift"});
    EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(ProjectStore, FailedCopyLeavesNoWorkspace)
{
    TempDir dir;
    write_file(dir / "res" / "templates" / "ios-app" / "a.txt", "a");
    // A link to nothing cannot be copied.
    stdfs::create_symlink(dir / "missing", dir / "res" / "templates" / "ios-app" / "z-dangling");
    // TALLOX_RESOURCES points the template lookup at this folder, whose template holds a dangling
    // link.
    ScopedEnv resources("TALLOX_RESOURCES", (dir / "res").string());
    stdfs::create_directory(dir / "project");

    // The copy fails with the system's missing-file text and leaves the project folder empty, with
    // no workspace and no temporary copy.
    auto scaffolded = ios::scaffold_into(dir / "project" / "workspace");
    ASSERT_FALSE(scaffolded);
    EXPECT_EQ(scaffolded.error(), "No such file or directory");
    EXPECT_TRUE(stdfs::is_empty(dir / "project"));
}

TEST(ProjectStore, CopyTakesHiddenFilesLinksAndPermissions)
{
    TempDir dir;
    auto src = dir / "src";
    write_file(src / ".hidden", "h");
    write_file(src / "run.sh", "#!/bin/sh\n", 0755);
    write_file(src / "sub" / ".deep" / "f", "f");
    write_file(dir / "elsewhere" / "target.txt", "t");
    stdfs::create_symlink(dir / "elsewhere" / "target.txt", src / "link.txt");
    stdfs::create_symlink(dir / "elsewhere", src / "linkdir");

    // The destination's missing parents are created. Hidden files and nested folders are copied,
    // and the owner execute bit is kept.
    ASSERT_TRUE(ios::workspace::copy_dir_recursive(src, dir / "out" / "nested"));
    auto out = dir / "out" / "nested";
    EXPECT_EQ(read_file(out / ".hidden"), "h");
    EXPECT_EQ(read_file(out / "sub" / ".deep" / "f"), "f");
    EXPECT_EQ(stdfs::status(out / "run.sh").permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
    // Links are followed: a link to a file or to a folder becomes a real copy of its target's
    // contents.
    EXPECT_FALSE(stdfs::is_symlink(out / "link.txt"));
    EXPECT_EQ(read_file(out / "link.txt"), "t");
    EXPECT_FALSE(stdfs::is_symlink(out / "linkdir"));
    EXPECT_EQ(read_file(out / "linkdir" / "target.txt"), "t");
}

TEST(ProjectStore, TemplateFallsBackToTheSourceTree)
{
    TempDir dir;
    // With TALLOX_RESOURCES naming a folder that does not exist, template_dir falls back to the
    // template in the source tree.
    ScopedEnv resources("TALLOX_RESOURCES", (dir / "nothing-here").string());
    auto found = ios::template_dir();
    EXPECT_TRUE(stdfs::exists(found / "TalloxApp.xcodeproj" / "project.pbxproj")) << found;
}

TEST(ProjectStore, TemplateProjectIsConsistent)
{
    auto root = ios::template_dir();
    std::string pbx = read_file(root / "TalloxApp.xcodeproj" / "project.pbxproj");
    std::string scheme =
        read_file(root / "TalloxApp.xcodeproj" / "xcshareddata" / "xcschemes" / "TalloxApp.xcscheme");
    ASSERT_FALSE(pbx.empty());
    ASSERT_FALSE(scheme.empty());

    // Every object id used is defined once, and the scheme builds the app target.
    std::regex id_re("\\b[0-9A-F]{24}\\b");
    std::regex def_re("\n\t\t([0-9A-F]{24}) (/\\*[^*]*\\*/ )?= \\{");
    std::set<std::string> defined, used;
    for (std::sregex_iterator it(pbx.begin(), pbx.end(), def_re), end; it != end; ++it)
        EXPECT_TRUE(defined.insert((*it)[1]).second) << "defined twice: " << (*it)[1];
    for (std::sregex_iterator it(pbx.begin(), pbx.end(), id_re), end; it != end; ++it)
        used.insert(it->str());
    // Every id is defined exactly once and the set of used ids equals the set of defined ones, so
    // there are no dangling references and no unused definitions.
    EXPECT_EQ(used, defined);
    std::smatch target;
    ASSERT_TRUE(std::regex_search(scheme, target, std::regex("BlueprintIdentifier = \"([0-9A-F]{24})\"")));
    // The scheme's BlueprintIdentifier must be the id of the native target with the app's name.
    EXPECT_TRUE(std::regex_search(pbx, std::regex(target[1].str() + " /\\* TalloxApp \\*/ = \\{\n\t\t\tisa = PBXNativeTarget;")));

    // Sources are picked up from the folder itself, so new files build without editing the project.
    EXPECT_NE(pbx.find("isa = PBXFileSystemSynchronizedRootGroup;\n\t\t\tpath = TalloxApp;"), std::string::npos);
    // These build settings must each appear verbatim in the project file.
    for (const char* setting : {"PRODUCT_BUNDLE_IDENTIFIER = com.norvadyn.tallox.hello;", "SDKROOT = iphoneos;",
                                "GENERATE_INFOPLIST_FILE = YES;", "ASSETCATALOG_COMPILER_APPICON_NAME = AppIcon;"})
        EXPECT_NE(pbx.find(setting), std::string::npos) << setting;
    // Balanced braces and parentheses are a rough check that the project file's nesting is intact.
    EXPECT_EQ(std::count(pbx.begin(), pbx.end(), '{'), std::count(pbx.begin(), pbx.end(), '}'));
    EXPECT_EQ(std::count(pbx.begin(), pbx.end(), '('), std::count(pbx.begin(), pbx.end(), ')'));
}

// ---- logs ---------------------------------------------------------------------

TEST(ProjectStore, BuildLogLimits)
{
    const std::string euro = "€"; // three bytes, one character
    std::string long_multibyte;
    for (int i = 0; i < 150'000; ++i)
        long_multibyte += euro; // 450,000 bytes, 150,000 characters
    struct Case {
        std::string name;
        std::string log;
        std::string expected;
    };
    // A log is cut once its size in bytes passes 400,000, and the kept tail is its last 400,000
    // characters. 150,000 euro signs are 450,000 bytes, which gets the note, but all 150,000
    // characters fit, so nothing is dropped. Two euro signs and 399,999 "a" are 400,005 bytes and
    // 400,001 characters, so only the first euro goes.
    const Case cases[] = {
        {"exactly the limit", std::string(400'000, 'a'), std::string(400'000, 'a')},
        {"one byte over", "b" + std::string(400'000, 'a'), note + "\n" + std::string(400'000, 'a')},
        {"over in bytes, not in characters", long_multibyte, note + "\n" + long_multibyte},
        {"multi-byte characters cut whole", euro + euro + std::string(399'999, 'a'),
         note + "\n" + euro + std::string(399'999, 'a')},
    };
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    for (const auto& c : cases) {
        write_file(build_dir_of(t, p.id) / "build.log", c.log);
        auto answer = call(t.app(), "read_build_log", {{"id", p.id}});
        ASSERT_TRUE(answer) << c.name;
        EXPECT_TRUE(answer->get<std::string>() == c.expected) << c.name;
    }
}

TEST(ProjectStore, BuildLogThatCannotBeReadIsTheMessage)
{
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    // A missing log and a log that is not valid UTF-8 both answer the same message.
    for (std::optional<std::string> log : {std::optional<std::string>{}, std::optional<std::string>{"ok\xff\xfe"}}) {
        if (log)
            write_file(build_dir_of(t, p.id) / "build.log", *log);
        auto answer = call(t.app(), "read_build_log", {{"id", p.id}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "No build log yet — run a build first.");
    }
}

TEST(ProjectStore, ConsoleLogJoinsBothFiles)
{
    struct Case {
        std::optional<std::string> console;
        std::optional<std::string> stdout_log;
        std::optional<std::string> expected; // none: the message
    };
    // The two files are joined with a line feed. An absent or empty file contributes nothing, a
    // file that is only whitespace is dropped, and a file that is not valid UTF-8 is treated as
    // absent. When nothing is left, the answer is the message.
    const Case cases[] = {
        {"app log", "print out\n", "app log\nprint out\n"},
        {{}, "only stdout", "only stdout"},
        {"", "only stdout", "only stdout"},
        {"app log", " \n\t", "app log"},
        {" \n", "  ", {}},
        {{}, {}, {}},
        {"bad \xff", "fine", "fine"},
    };
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    for (const auto& c : cases) {
        // The folder is wiped before each case, so a file from the case before cannot leak into
        // it.
        stdfs::remove_all(folder);
        if (c.console)
            write_file(folder / "console.log", *c.console);
        if (c.stdout_log)
            write_file(folder / "console-stdout.log", *c.stdout_log);
        auto answer = call(t.app(), "read_console_log", {{"id", p.id}});
        if (c.expected) {
            ASSERT_TRUE(answer) << *c.expected;
            EXPECT_EQ(*answer, *c.expected);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), "No console output yet — run the app on the simulator and interact with it.");
        }
    }
}

TEST(ProjectStore, ConsoleLogIsCutAtItsOwnLimit)
{
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    write_file(folder / "console.log", std::string(100'000, 'c'));
    write_file(folder / "console-stdout.log", std::string(99'999, 's'));
    // 100,000 + line feed + 99,999 = exactly the limit.
    EXPECT_EQ(call(t.app(), "read_console_log", {{"id", p.id}}).value().get<std::string>().size(), 200'000u);

    // The total is now 200,001, so the note is added and the first "c" dropped, keeping exactly
    // the last 200,000 characters across the join.
    write_file(folder / "console-stdout.log", std::string(100'000, 's'));
    auto cut = call(t.app(), "read_console_log", {{"id", p.id}}).value().get<std::string>();
    EXPECT_TRUE(cut == note + "\n" + std::string(99'999, 'c') + "\n" + std::string(100'000, 's'));
}

TEST(ProjectStore, ClearLog)
{
    struct Case {
        std::string which;
        bool build_emptied;
    };
    // Only "build", matched case-sensitively, empties build.log. Any other value, including "" and
    // "Build", empties both console files and leaves build.log alone. Each call answers null.
    const Case cases[] = {{"build", true}, {"console", false}, {"", false}, {"Build", false}};
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    for (const auto& c : cases) {
        write_file(folder / "build.log", "b");
        write_file(folder / "console.log", "c");
        write_file(folder / "console-stdout.log", "s");
        ASSERT_EQ(call(t.app(), "clear_log", {{"id", p.id}, {"which", c.which}}).value(), nullptr) << c.which;
        EXPECT_EQ(read_file(folder / "build.log"), c.build_emptied ? "" : "b") << c.which;
        EXPECT_EQ(read_file(folder / "console.log"), c.build_emptied ? "c" : "") << c.which;
        EXPECT_EQ(read_file(folder / "console-stdout.log"), c.build_emptied ? "s" : "") << c.which;
    }
    // Missing files are skipped, not created.
    stdfs::remove_all(folder);
    ASSERT_TRUE(call(t.app(), "clear_log", {{"id", p.id}, {"which", "console"}}));
    EXPECT_FALSE(stdfs::exists(folder));
}

TEST(ProjectStore, ClearLogKeepsAWritersFileInPlace)
{
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    // Written at the exact path that clear_log empties.
    auto log = build_dir_of(t, p.id) / "console.log";
    write_file(log, "before\n");
    // A running app holds its console file open for appending.
    FILE* writer = std::fopen(log.c_str(), "a");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(call(t.app(), "clear_log", {{"id", p.id}, {"which", "console"}}));
    std::fputs("after\n", writer);
    std::fclose(writer);
    // Clearing truncates the file in place rather than replacing it. The open append handle writes
    // into the same file, now at its start, so only "after" remains.
    EXPECT_EQ(read_file(log), "after\n");
}

TEST(ProjectStore, Thumbnail)
{
    TestApp t;
    auto p = create_at(t, "Pic", 1).value();
    // With no thumbnail file the answer is null.
    EXPECT_EQ(call(t.app(), "project_thumbnail", {{"id", p.id}}).value(), nullptr);
    write_file(build_dir_of(t, p.id) / "thumbnail.png", std::string("\x89PNG\r\n\x1a\n\xfb\xff", 10));
    // With the file present, the answer is this fixed string built from the file's ten bytes.
    EXPECT_EQ(call(t.app(), "project_thumbnail", {{"id", p.id}}).value(), "iVBORw0KGgr7/w==");
}

TEST(ProjectStore, OpenLogRunsOpenWithTheFile)
{
    TestApp t;
    TempDir bin;
    // An `open` that records its arguments and fails: the exit status is not looked at.
    write_file(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPEN_RECORD\"\nexit 3\n", 0755);
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    ScopedEnv record("OPEN_RECORD", (bin / "record").string());

    auto p = create_at(t, "Open", 1).value();
    // With no log file, each command answers its own message, which differs from
    // read_console_log's. open is not run at all, so no record file appears.
    auto build_missing = call(t.app(), "open_build_log", {{"id", p.id}});
    ASSERT_FALSE(build_missing);
    EXPECT_EQ(build_missing.error(), "No build log yet — run a build first.");
    auto console_missing = call(t.app(), "open_console_log", {{"id", p.id}});
    ASSERT_FALSE(console_missing);
    EXPECT_EQ(console_missing.error(), "No console output yet — run the app first.");
    EXPECT_FALSE(stdfs::exists(bin / "record"));

    auto folder = build_dir_of(t, p.id);
    write_file(folder / "build.log", "b");
    write_file(folder / "console.log", "c");
    EXPECT_EQ(call(t.app(), "open_build_log", {{"id", p.id}}).value(), nullptr);
    EXPECT_EQ(call(t.app(), "open_console_log", {{"id", p.id}}).value(), nullptr);
    // Each call runs open with "-t" and the log's full path. The commands answer null even though
    // open exits 3.
    EXPECT_EQ(read_file(bin / "record"),
              "-t\n" + (folder / "build.log").string() + "\n-t\n" + (folder / "console.log").string() + "\n");
}

TEST(ProjectStore, OpenLogWithoutOpenIsTheStartError)
{
    TestApp t;
    TempDir empty;
    // A PATH holding only an empty folder leaves open unstartable. The start error comes back as
    // the answer and mentions open.
    ScopedEnv path("PATH", empty.path().string());
    auto p = create_at(t, "Open", 1).value();
    write_file(build_dir_of(t, p.id) / "build.log", "b");
    auto answer = call(t.app(), "open_build_log", {{"id", p.id}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("open"), std::string::npos) << answer.error();
}
