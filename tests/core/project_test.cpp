/*
 * Tests for the project store: how names become slugs and ids, and how ids are checked. They cover
 * creating, listing, renaming, deleting and restoring projects under the data folder's "projects"
 * folder, both through the command router (`call`) and through the `project` functions directly.
 * `create_at` fixes the clock so ids and `created_at` are predictable. `put_manifest` plants bare
 * project folders that the store did not make. The last tests run a delete as another user in a
 * forked child, because root ignores file modes, and then check what `sweep_leftovers` clears at
 * the next start.
 */
#include "command_call.h"
#include "core/project.h"
#include "core/resources.h"
#include "core/settings.h"
#include "platform/clocks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// A project made while the clock reads a fixed instant.
Result<project::Project> create_at(TestApp& t, const std::string& name, int64_t millis)
{
    // The manual clock lives only until `create_project` returns, so the id's milliseconds and the
    // seconds in `created_at` both come from `millis`.
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, clocks::WallTime(std::chrono::milliseconds(millis)));
    return project::create_project(t.app(), name);
}

// Root of the store. The tests expect it not to exist until something is put in it.
stdfs::path projects(TestApp& t)
{
    return t.data_dir() / "projects";
}

// A project folder with just a manifest, as a sync or an older version may
// leave it.
void put_manifest(TestApp& t, const std::string& id, const std::string& text)
{
    // `write_file` is expected to make the missing folders, since nothing else creates
    // `projects/<id>`.
    write_file(projects(t) / id / "project.json", text);
}

std::string manifest(const std::string& id, uint64_t created_at)
{
    // Keys come out in the order the nlohmann `json` object keeps for them, which doesn't matter
    // to the store: `LoadAcceptsAnyKeyOrderAndIgnoresUnknownKeys` shows any order loads.
    return json{{"id", id}, {"name", id}, {"bundle_id", "b." + id}, {"created_at", created_at}}.dump();
}

std::vector<std::string> ids_of(const json& list)
{
    // Keeps the list's order, so comparisons against it check ordering as well as membership.
    std::vector<std::string> out;
    for (const auto& p : list)
        out.push_back(p.at("id").get<std::string>());
    return out;
}

stdfs::path build_dir_of(TestApp& t, const std::string& id)
{
    // The build folder inside a project's workspace, used to check that a refused bad id left this
    // data alone.
    return projects(t) / id / "workspace" / ".tallox-build";
}

const uid_t other_user = 65534;

// Runs `work` as another user in a child process and answers what it
// answered: root ignores file modes, so only another user meets them. The
// other user may pass through every folder above the data folder.
std::string as_other_user(TestApp& t, const std::function<std::string()>& work)
{
    // Adds execute for others on the data folder and each parent below the root, so the other user
    // can reach paths under the data folder.
    for (auto up = t.data_dir(); up != up.root_path(); up = up.parent_path())
        stdfs::permissions(up, stdfs::perms::others_exec, stdfs::perm_options::add);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "no pipe";
    // A child is used so that only the child drops root; the test process keeps its rights for the
    // checks that follow.
    pid_t child = ::fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string answer = "not run";
        // The groups and gid are changed before the uid, because once `setresuid` gives up root
        // the other two calls would be refused. If any step fails, `work` is never run and the
        // answer is "not run".
        if (::setgroups(0, nullptr) == 0 && ::setresgid(other_user, other_user, other_user) == 0
            && ::setresuid(other_user, other_user, other_user) == 0)
            answer = work();
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent reads until the child's end of the pipe closes, which happens at its exit. Then
    // it reaps the child, so the whole answer is in hand when the function returns.
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        answer.append(buf, size_t(n));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return answer;
}

// Everything from `top` down belongs to the other user.
void give_to_other_user(const stdfs::path& top)
{
    // `lchown` changes links themselves and not what they point to. An ASSERT in a void function
    // returns at the first failure.
    ASSERT_EQ(::lchown(top.c_str(), other_user, other_user), 0);
    for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), other_user, other_user), 0);
}

} // namespace

// ---- ids and slugs ----------------------------------------------------------

TEST(ProjectStore, Slugs)
{
    // Only ASCII letters and digits survive, lowercased; runs of anything else become one hyphen,
    // trimmed at both ends. For example, "Café Olé" loses both accented letters and gives
    // "caf-ol". A name that leaves nothing gives "app".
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

// Refused: empty, dot names, slashes, uppercase, spaces, dots, non-ASCII, control characters, and
// anything over NAME_MAX bytes. Each refusal reports `bad_id`.
TEST(ProjectStore, IdCheck)
{
    // Longer than a folder name may be, an id names no project.
    for (std::string id :
         {std::string(), std::string("."), std::string(".."), std::string("/"), std::string("a/b"), std::string("/abs"),
          std::string("A"), std::string("a b"), std::string("a.b"), std::string("é"), std::string("a\n"),
          std::string(NAME_MAX + 1, 'a'), std::string(1 << 20, 'a')}) {
        auto checked = project::check_id(id);
        ASSERT_FALSE(checked) << id;
        EXPECT_EQ(checked.error(), bad_id);
    }
    // A lone hyphen and exactly NAME_MAX letters are accepted, so only the character set and the
    // length are checked.
    for (std::string id : {std::string("my-app-1700000000000"), std::string("app-0"), std::string("-"),
                           std::string("x"), std::string(NAME_MAX, 'a')})
        EXPECT_TRUE(project::check_id(id)) << id;
}

// The decoy files sit where a path built from a bad id such as "..", or one with slashes, could
// reach.
TEST(ProjectStore, EveryCommandRefusesABadIdBeforeTouchingTheDisk)
{
    TestApp t;
    // Something outside the store that a bad id could reach.
    write_file(t.data_dir() / "settings.json", "{}");
    write_file(t.data_dir() / "projects" / "x" / "workspace" / ".tallox-build" / "build.log", "log");
    // The two commands are given their other arguments, so only the id can be what they refuse.
    expect_bad_ids_refused(t.app(), {{"rename_project", {{"name", "n"}}}, {"delete_project", json::object()}});
    EXPECT_EQ(read_file(t.data_dir() / "settings.json"), "{}");
    EXPECT_EQ(read_file(build_dir_of(t, "x") / "build.log"), "log");

    auto st = project::store(t.app()).value();
    // A restore naming "../escape" must fail without creating a folder beside the store.
    EXPECT_FALSE(st.restore({"../escape", "n", "b", 1}));
    EXPECT_FALSE(stdfs::exists(t.data_dir() / "escape"));
    EXPECT_FALSE(st.workspace_path(".."));
}

// ---- create, list, rename, delete, restore ----------------------------------

TEST(ProjectStore, CreateMakesFolderWorkspaceAndManifest)
{
    TestApp t;
    // 1'700'000'000'123 ms gives the id suffix 1700000000123. `created_at` keeps whole seconds,
    // 1700000000, dropping the 123 ms.
    auto p = create_at(t, "My Cool App!", 1'700'000'000'123);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->id, "my-cool-app-1700000000123");
    EXPECT_EQ(p->name, "My Cool App!");
    EXPECT_EQ(p->bundle_id, "com.example.my-cool-app");
    EXPECT_EQ(p->created_at, 1'700'000'000u);

    auto folder = projects(t) / p->id;
    // The manifest is written with two-space indentation, keys in this order, and no trailing
    // newline.
    EXPECT_EQ(read_file(folder / "project.json"),
              "{\n  \"id\": \"my-cool-app-1700000000123\",\n  \"name\": \"My "
              "Cool App!\",\n"
              "  \"bundle_id\": \"com.example.my-cool-app\",\n  \"created_at\": "
              "1700000000\n}");
    // The workspace is whole, and no temporary copy is left beside it.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"project.json", "workspace"}));
    // These files come from the app template copied into the workspace.
    for (const char* rel :
         {"TalloxApp.xcodeproj/project.pbxproj", "TalloxApp.xcodeproj/xcshareddata/xcschemes/TalloxApp.xcscheme",
          "TalloxApp/TalloxApp.swift", "TalloxApp/ContentView.swift",
          "TalloxApp/Assets.xcassets/AppIcon.appiconset/Contents.json", "TalloxApp/PrivacyInfo.xcprivacy"})
        EXPECT_TRUE(stdfs::is_regular_file(folder / "workspace" / rel)) << rel;
}

TEST(ProjectStore, CreateThroughTheRouterAnswersTheRecord)
{
    TestApp t;
    // The router answers the same record that `list_projects` then returns.
    auto answer = call(t.app(), "create_project", {{"name", "Shop 2"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("name"), "Shop 2");
    EXPECT_EQ(answer->at("bundle_id"), "com.example.shop-2");
    // Thirteen digits is the width of the current time in milliseconds.
    EXPECT_TRUE(std::regex_match(answer->at("id").get<std::string>(), std::regex("shop-2-[0-9]{13}")));
    EXPECT_EQ(call(t.app(), "list_projects").value(), json::array({*answer}));
}

// The id names the project's folder: a name whose id would be longer than a
// folder name may be is refused with a message about the name, and nothing
// is made; only its letters and digits count.
TEST(ProjectStore, ANameTooLongForAFolderIsRefusedBeforeAnythingIsMade)
{
    // 241 letters, plus the hyphen and 13 digits, make a 255-character id, which fits when
    // NAME_MAX is 255. With 242 letters the id would be one character too long.
    const int64_t millis = 1'700'000'000'123; // 13 digits, and a hyphen before them
    struct Case {
        std::string name;
        bool made;
    };
    // 300 "!" slugs to "app", so it is short enough. 120 a's, a space and 120 b's slug to 241
    // characters, so it fits too.
    const Case cases[] = {
        {std::string(241, 'a'), true},
        {std::string(242, 'a'), false},
        {std::string(300, 'b'), false},
        {std::string(300, '!'), true},
        {std::string(120, 'a') + " " + std::string(120, 'b'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        auto p = create_at(t, c.name, millis);
        if (c.made) {
            ASSERT_TRUE(p) << p.error();
            EXPECT_TRUE(stdfs::is_directory(projects(t) / p->id));
            continue;
        }
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), "This project name is too long. Use a shorter name.");
        // A refused name leaves the store missing or empty.
        EXPECT_TRUE(!stdfs::exists(projects(t)) || stdfs::is_empty(projects(t)));
    }
}

TEST(ProjectStore, BundlePrefix)
{
    // A prefix of only whitespace, including a tab and a non-breaking space, falls back to
    // com.example. A prefix with other characters is used as given, leading space included.
    const std::pair<std::string, std::string> cases[] = {
        {"com.acme", "com.acme.x"},
        {"  ", "com.example.x"},
        {"\t\u00a0", "com.example.x"},
        {" com.acme", " com.acme.x"},
    };
    for (const auto& [prefix, bundle_id] : cases) {
        TestApp t;
        // Each case gets a fresh app, so prefixes don't carry over between cases.
        ASSERT_TRUE(settings::set_settings(t.app(), "", prefix));
        EXPECT_EQ(create_at(t, "X", 1).value().bundle_id, bundle_id);
    }
}

TEST(ProjectStore, SameNameInTheSameMillisecondGetsItsOwnFolder)
{
    TestApp t;
    // The second project with the same name in the same millisecond moves its suffix up by one,
    // 5000 to 5001, instead of reusing the folder.
    auto first = create_at(t, "Twin", 5000).value();
    auto second = create_at(t, "Twin", 5000).value();
    EXPECT_EQ(first.id, "twin-5000");
    EXPECT_EQ(second.id, "twin-5001");
    EXPECT_EQ(project::list_projects(t.app()).value().projects.size(), 2u);
}

TEST(ProjectStore, ClockBefore1970ReadsAsZero)
{
    TestApp t;
    // A clock 5 s before the epoch reads as zero, both in the id and in `created_at`.
    auto p = create_at(t, "Old", -5000).value();
    EXPECT_EQ(p.id, "old-0");
    EXPECT_EQ(p.created_at, 0u);
}

TEST(ProjectStore, FreshInstallationListsNothing)
{
    TestApp t;
    EXPECT_EQ(call(t.app(), "list_projects").value(), json::array());
    // Listing does not create the projects folder.
    EXPECT_FALSE(stdfs::exists(projects(t)));
}

TEST(ProjectStore, ListIsNewestFirstAndSkipsWhatIsNoProject)
{
    TestApp t;
    // Order follows `created_at`, not the order the folders were made in.
    put_manifest(t, "old-1", manifest("old-1", 100));
    put_manifest(t, "new-1", manifest("new-1", 300));
    put_manifest(t, "mid-1", manifest("mid-1", 200));
    // Not projects: a folder without a manifest, a plain file in the root, a
    // folder that is no project id.
    stdfs::create_directories(projects(t) / "empty-1");
    write_file(projects(t) / "stray-1", "x");
    // "Upper-1" has the newest time (400) but fails the id check, so it is left out.
    put_manifest(t, "Upper-1", manifest("Upper-1", 400));

    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()), (std::vector<std::string>{"new-1", "mid-1", "old-1"}));
}

// A project whose manifest is damaged never vanishes without a word: it is
// listed after the projects, by its folder's name, with what could not be
// read. Nothing else takes it for a project.
TEST(ProjectStore, AManifestThatCannotBeReadIsListedAsUnreadable)
{
    struct Case {
        const char* id;
        std::function<void(const stdfs::path&)> plant;
        std::string why;
    };
    // Each case leaves the manifest unreadable in its own way. The expected text is the reason the
    // error gives. "negative-1" and "numname-1" hold the id "n", but they are listed under their
    // folder names.
    const Case cases[] = {
        {"broken-1", [](const stdfs::path& f) { write_file(f, R"({"id":"broken-1","na)"); },
         "damaged (not valid JSON)"},
        {"empty-1", [](const stdfs::path& f) { write_file(f, ""); }, "damaged (not valid JSON)"},
        {"nodate-1", [](const stdfs::path& f) { write_file(f, R"({"id":"nodate-1","name":"n","bundle_id":"b"})"); },
         "missing field `created_at`"},
        {"negative-1",
         [](const stdfs::path& f) { write_file(f, R"({"id":"n","name":"n","bundle_id":"b","created_at":-1})"); },
         "invalid type for `created_at`: expected a non-negative integer"},
        {"numname-1",
         [](const stdfs::path& f) { write_file(f, R"({"id":"n","name":5,"bundle_id":"b","created_at":1})"); },
         "invalid type for `name`: expected a string"},
        {"folder-1", [](const stdfs::path& f) { stdfs::create_directories(f); }, "Is a directory"},
        {"pipe-1", [](const stdfs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "it is not a regular file"},
    };
    TestApp t;
    // The readable project is made first, and it must come first in the list, ahead of every
    // unreadable one.
    auto good = create_at(t, "Good", 1).value();
    std::map<std::string, std::string> expected;
    for (const auto& c : cases) {
        stdfs::create_directories(projects(t) / c.id);
        c.plant(projects(t) / c.id / "project.json");
        expected[c.id] = "Couldn't read project.json: " + c.why + ". It was left as it is.";
    }

    auto listed = call(t.app(), "list_projects");
    ASSERT_TRUE(listed) << listed.error();
    // One good project plus one entry for each damaged case.
    ASSERT_EQ(listed->size(), 1 + std::size(cases));
    EXPECT_EQ(listed->front(), json(project::to_json(good)));
    std::map<std::string, std::string> said;
    for (size_t i = 1; i < listed->size(); ++i) {
        const auto& entry = (*listed)[i];
        // An unreadable entry holds exactly id, name (a copy of the folder name) and error, with
        // no bundle id or time.
        EXPECT_EQ(entry.size(), 3u) << entry.dump();
        EXPECT_EQ(entry.at("name"), entry.at("id"));
        said[entry.at("id").get<std::string>()] = entry.at("error").get<std::string>();
    }
    EXPECT_EQ(said, expected);

    // Opening one says the same; the store's own list (what a sync pushes)
    // holds the good project alone, and nothing was written over.
    auto st = project::store(t.app()).value();
    // `load`, and a rename through the router, report the same message as the list. The rename
    // leaves the broken file byte for byte as it was.
    EXPECT_EQ(st.load("broken-1").error(), expected["broken-1"]);
    EXPECT_EQ(call(t.app(), "rename_project", {{"id", "broken-1"}, {"name", "x"}}).error(), expected["broken-1"]);
    EXPECT_EQ(read_file(projects(t) / "broken-1" / "project.json"), R"({"id":"broken-1","na)");
    // The store's own list skips unreadable folders entirely.
    auto projects_only = st.list().value();
    ASSERT_EQ(projects_only.size(), 1u);
    EXPECT_EQ(projects_only.front().id, good.id);
}

TEST(ProjectStore, EqualTimesKeepTheFolderListingOrder)
{
    TestApp t;
    for (std::string id : {"a-1", "b-1", "c-1", "d-1"})
        put_manifest(t, id, manifest(id, 7));
    put_manifest(t, "newest-1", manifest("newest-1", 8));
    // The expected order is read from the same `directory_iterator`, so the test holds whatever
    // order the file system gives. The stable sort must keep that order among equal times.
    std::vector<std::string> expected{"newest-1"};
    for (const auto& e : stdfs::directory_iterator(projects(t)))
        if (e.path().filename() != "newest-1")
            expected.push_back(e.path().filename().string());
    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()), expected);
}

TEST(ProjectStore, LoadAcceptsAnyKeyOrderAndIgnoresUnknownKeys)
{
    TestApp t;
    // Keys in reverse order plus an unknown "extra" key still load. "extra" is dropped from the
    // record.
    put_manifest(t, "p-1", R"({"created_at":9,"extra":[1],"bundle_id":"b","name":"N","id":"p-1"})");
    auto p = project::store(t.app()).value().load("p-1");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(json(project::to_json(*p)), (json{{"id", "p-1"}, {"name", "N"}, {"bundle_id", "b"}, {"created_at", 9}}));
}

TEST(ProjectStore, RenameChangesOnlyTheName)
{
    TestApp t;
    auto p = create_at(t, "Before", 42'000).value();
    // An empty name is accepted. Only the name changes, and `created_at` reads 42 from the 42'000
    // ms clock.
    auto renamed = call(t.app(), "rename_project", {{"id", p.id}, {"name", ""}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, (json{{"id", p.id}, {"name", ""}, {"bundle_id", p.bundle_id}, {"created_at", 42}}));
    EXPECT_EQ(project::store(t.app()).value().load(p.id).value().name, "");

    // Renaming an id that has no folder answers the system's error text and creates no folder.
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
    // A file the store did not make must go with the folder too.
    write_file(projects(t) / drop.id / "chat.json", "[]");
    ASSERT_EQ(call(t.app(), "delete_project", {{"id", drop.id}}).value(), nullptr);
    EXPECT_FALSE(stdfs::exists(projects(t) / drop.id));
    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()), std::vector<std::string>{keep.id});

    // A second delete of the same id reports the missing folder.
    auto again = call(t.app(), "delete_project", {{"id", drop.id}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No such file or directory");
}

TEST(ProjectStore, RestoreKeepsAnExistingWorkspace)
{
    TestApp t;
    auto st = project::store(t.app()).value();
    // `workspace_path` answers a path for an id that has no folder yet, and the write creates it.
    // So the restore finds a workspace already there.
    write_file(st.workspace_path("cloud-7").value() / "TalloxApp" / "Mine.swift", "// edited");
    ASSERT_TRUE(st.restore({"cloud-7", "From Cloud", "com.a.from-cloud", 7}));
    // An existing workspace is left as it was; no template files are added to it.
    EXPECT_EQ(entries(projects(t) / "cloud-7" / "workspace"), std::vector<std::string>{"TalloxApp"});
    EXPECT_EQ(st.load("cloud-7").value().name, "From Cloud");

    // Without a workspace, a restore copies in the template as create does.
    ASSERT_TRUE(st.restore({"cloud-8", "Fresh", "com.a.fresh", 8}));
    EXPECT_TRUE(stdfs::exists(st.workspace_path("cloud-8").value() / "TalloxApp.xcodeproj"));
}

TEST(ProjectStore, WithoutADataFolderCommandsAnswerTheResolversMessage)
{
    // A default-constructed app has no data folder, so both commands fail with the resolver's
    // message before looking at their arguments.
    app::App nowhere;
    for (const char* cmd : {"list_projects", "create_project"}) {
        auto answer = call(nowhere, cmd, {{"name", "x"}, {"id", "x-1"}});
        ASSERT_FALSE(answer) << cmd;
        EXPECT_EQ(answer.error(), "Couldn't find the application data folder.");
    }
}

// ---- assembling and sweeping
// --------------------------------------------------

TEST(ProjectStore, AFolderAlreadyAtTheNameIsNeverTaken)
{
    // notes-5 is an empty folder and notes-6 holds a file. Create skips both and lands on notes-7,
    // leaving both untouched.
    TestApp t;
    // An empty folder would be replaced by a plain rename.
    stdfs::create_directories(projects(t) / "notes-5");
    write_file(projects(t) / "notes-6" / "mine.txt", "x");
    auto p = create_at(t, "Notes", 5);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->id, "notes-7");
    EXPECT_TRUE(stdfs::is_empty(projects(t) / "notes-5"));
    EXPECT_EQ(entries(projects(t) / "notes-6"), std::vector<std::string>{"mine.txt"});
}

TEST(ProjectStore, FailedCreationLeavesNothingBehind)
{
    TestApp t;
    // The template copy reads from this temporary resources root instead of the real one.
    TempDir res;
    // A link to nothing cannot be copied, so the template copy fails halfway.
    write_file(res / "templates" / "ios-app" / "a.txt", "a");
    stdfs::create_symlink(res / "missing", res / "templates" / "ios-app" / "z-dangling");
    resources::set_root_for_tests(res.path());
    auto p = create_at(t, "Half", 1);
    // The root is reset before any ASSERT can return early, so later tests use the real resources.
    resources::set_root_for_tests(std::nullopt);
    ASSERT_FALSE(p);
    // Both the half-copied workspace and any staging folder are gone, though the projects folder
    // itself exists.
    EXPECT_TRUE(stdfs::is_empty(projects(t)));
}

TEST(ProjectStore, StartUpSweepsWhatAKilledRunLeft)
{
    TestApp t;
    auto p = create_at(t, "Kept", 1).value();
    auto dir = projects(t) / p.id;
    // A project that was still being assembled, with its manifest already
    // written.
    write_file(projects(t) / ".tallox-staging-Ab12Cd" / "project.json", manifest("half-2", 2));
    // Each stale name is a dot, a file name, ".tmp-" and eight letters or digits, and they sit at
    // many depths.
    const stdfs::path stale[] = {
        t.data_dir() / ".settings.json.tmp-abcd1234",
        projects(t) / ".x.tmp-abcd1234",
        dir / ".project.json.tmp-0a1b2c3d",
        dir / "workspace" / "TalloxApp" / ".Env.swift.tmp-zz99zz99",
        dir / "workspace" / ".tallox-build" / ".ExportOptions.plist.tmp-abcdefgh",
        // Wherever else a file of ours is replaced through a temporary name.
        dir / "post-images" / ".1.png.tmp-abcd1234",
        dir / "dist" / ".ExportOptions.plist.tmp-abcd1234",
        dir / "workspace" / ".tallox-build" / "screenshots" / ".captions.json.tmp-abcd1234",
        dir / "workspace" / ".tallox-build" / "screenshots" / ".shot-1.png.tmp-abcd1234",
        dir / "workspace" / ".git" / ".config.tmp-abcd1234",
        dir / "workspace" / ".tallox-attachments" / ".0-a.png.tmp-abcd1234",
        dir / "workspace" / "Sources" / "Deep" / "Er" / ".File.swift.tmp-abcd1234",
    };
    for (const auto& file : stale)
        write_file(file, "half");
    // A six-character suffix here, unlike the files above, and it is removed too.
    write_file(dir / ".workspace.tmp-Q1w2E3" / "half.swift",
               "half"); // a workspace copy
    // Names that are not ours stay.
    const stdfs::path kept[] = {
        dir / "workspace" / ".notes.tmp-1",
        dir / "workspace" / "x.tmp-abcd1234",
        dir / "workspace" / ".tmp-abcd1234",
    };
    for (const auto& file : kept)
        write_file(file, "mine");

    // Before the sweep, the leftovers already stay out of the list.
    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()), std::vector<std::string>{p.id});
    project::sweep_leftovers(t.app());
    for (const auto& file : stale)
        EXPECT_FALSE(stdfs::exists(file)) << file;
    EXPECT_FALSE(stdfs::exists(dir / ".workspace.tmp-Q1w2E3"));
    EXPECT_FALSE(stdfs::exists(projects(t) / ".tallox-staging-Ab12Cd"));
    for (const auto& file : kept)
        EXPECT_EQ(read_file(file), "mine") << file;
    // The sweep leaves the real project's manifest loadable.
    EXPECT_EQ(project::store(t.app()).value().load(p.id).value().name, "Kept");
}

TEST(ProjectStore, ADeleteThatCannotFinishLeavesTheProjectWhole)
{
    // Root ignores file modes, so the delete runs as another user, in a child
    // process: the project folder is read-only to it, its workspace is not.
    TestApp t;
    // The real clock is used; the id is only read back through `p`.
    auto p = project::create_project(t.app(), "Kept Whole").value();
    const auto dir = projects(t) / p.id;
    auto count = [&] {
        size_t n = 0;
        for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it)
            ++n;
        return n;
    };
    // The workspace belongs to the other user, who may empty it. The project folder stays root's
    // and mode 0555, so its own entries cannot be removed by that user.
    give_to_other_user(dir / "workspace");
    // Giving the projects folder to the other user lets them rename or remove entries in it. The
    // project folder itself is what blocks them.
    ASSERT_EQ(::chown(projects(t).c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    const size_t before = count();

    // The failed delete must stop cleanly, with nothing removed or moved aside: the file count and
    // the manifest are unchanged.
    auto answer = as_other_user(t, [&]() -> std::string {
        auto deleted = project::delete_project(t.app(), p.id);
        return deleted ? "deleted" : deleted.error();
    });
    ::chmod(dir.c_str(), 0755);

    EXPECT_EQ(answer, "Permission denied");
    EXPECT_EQ(count(), before);
    EXPECT_EQ(project::store(t.app()).value().load(p.id).value().name, "Kept Whole");
    // Nothing is left aside in the store either.
    for (const auto& e : stdfs::directory_iterator(projects(t)))
        EXPECT_EQ(e.path().filename(), p.id);
}

// Something in the project that cannot be removed (a mount of another file
// system; here an entry the deleting user may not remove) is named in the
// answer, stays out of the list, and a later start removes it.
TEST(ProjectStore, ADeleteThatCannotRemoveEverythingSaysWhatStayedAndAStartRetries)
{
    TestApp t;
    auto kept = create_at(t, "Kept", 1).value();
    auto p = create_at(t, "Stuck", 2).value();
    // All of the store belongs to the other user, except "held" and its file. Those are written
    // afterwards by root, and the other user cannot remove "held/file".
    give_to_other_user(projects(t));
    write_file(projects(t) / p.id / "workspace" / "held" / "file", "root's");

    auto answer = as_other_user(t, [&]() -> std::string {
        auto deleted = project::delete_project(t.app(), p.id);
        return deleted ? "deleted" : deleted.error();
    });

    // Where the files wait is the data folder's business, not the user's.
    EXPECT_EQ(answer,
              "The project was deleted, but some of its files could not be removed (Permission denied). "
              "Tallox tries again at its next start.");
    // Though files remain, the project no longer appears in the list.
    EXPECT_EQ(ids_of(call(t.app(), "list_projects").value()), std::vector<std::string>{kept.id});

    // The sweep runs as root here, so it can remove what the other user could not. Only the kept
    // project folder remains.
    project::sweep_leftovers(t.app());
    std::vector<stdfs::path> left;
    for (const auto& e : stdfs::directory_iterator(projects(t)))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<stdfs::path>{kept.id});
}
