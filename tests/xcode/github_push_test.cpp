/*
 * Tests pushing a project's workspace to GitHub, first through the pure rules (commit titles,
 * repository names, the fixed .gitignore, event JSON) and then end to end against the fake GitHub
 * of the GitHub fixture. The Push fixture fills a workspace with sources, a secrets file, rules
 * files and build output. Each test calls serve and connect, then github_push::run or the
 * github_push command. It inspects the result through the bare repository with git run by the
 * test, the fake's request log and the tallox-github events. serve sets the web and API addresses
 * and connect stores the account, so both precede a push that should succeed; record_git_arguments
 * must come before the push for its log to fill.
 */
#include "xcode/github_push.h"

#include "command_call.h"
#include "github_env.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace github_test;

// The cases trace the title rule: blank lines and leading markdown markers (#, -, *, >) are
// dropped, the first remaining line is kept, an empty result becomes "Update app", and a line
// longer than 72 characters is cut to 69 plus "…". For example, 72 'y' plus 'z' is 73 characters,
// so it becomes 69 'y' and the ellipsis.
TEST(GitHubRules, CommitTitles)
{
    // 100 characters is over the limit, while exactly 72 is the longest length kept unchanged.
    const std::string hundred(100, 'x');
    const std::string seventy_two(72, 'y');
    const std::pair<std::string, std::string> cases[] = {
        {"## Added a timer screen\n\nMore text", "Added a timer screen"},
        {"\n  \r\n- - -\n***\n  > - Quoted item\r\nnext", "Quoted item"},
        {"#-*> mixed markers", "mixed markers"},
        {"", "Update app"},
        {"\n\n  \n#\n", "Update app"},
        {hundred, std::string(69, 'x') + "…"},
        {seventy_two, seventy_two},
        {seventy_two + "z", std::string(69, 'y') + "…"},
        {std::string(80, 'e') + "é", std::string(69, 'e') + "…"},
        {"Ünïcödé title — kept", "Ünïcödé title — kept"},
    };
    for (const auto& [message, title] : cases)
        EXPECT_EQ(github_push::commit_title(message), title) << message;
    // 72 characters of two bytes each are kept whole.
    std::string wide;
    // The limit counts characters, not bytes: 72 "é" take 144 bytes yet stay whole, and 80 'e'
    // plus "é" is cut at 69 characters without splitting a byte sequence.
    for (int i = 0; i < 72; ++i)
        wide += "é";
    EXPECT_EQ(github_push::commit_title(wide), wide);
}

// Letters are lowercased and every other character becomes one hyphen, then hyphens at either end
// are trimmed. "Café Olé" gives "caf" plus a hyphen for "é" and one for the space, then "ol", and
// its trailing hyphen is dropped. A name left empty becomes "tallox-app".
TEST(GitHubRules, RepositoryNames)
{
    const std::pair<std::string, std::string> cases[] = {
        {"My App", "my-app"},  {"My  App!", "my--app"},  {"  Habit Tracker 2  ", "habit-tracker-2"},
        {"!!!", "tallox-app"}, {"日本語", "tallox-app"}, {"Café Olé", "caf--ol"},
        {"--x--", "x"},        {"", "tallox-app"},
    };
    for (const auto& [name, repo] : cases)
        EXPECT_EQ(github_push::repo_name(name), repo) << name;
}

// An existing, edited .gitignore is replaced rather than merged; the exact size of 363 bytes makes
// any change to gitignore_text fail here, and the first lines keep Env.swift out of every commit.
TEST(GitHubRules, GitignoreIsTheFixedText)
{
    TempDir dir;
    write_file(dir / ".gitignore", "edited\n");
    ASSERT_TRUE(github_push::write_gitignore(dir.path()));
    auto text = read_file(dir / ".gitignore");
    EXPECT_EQ(text.size(), 363u);
    EXPECT_EQ(text, github_push::gitignore_text);
    EXPECT_TRUE(text.starts_with("# tallox: Env.swift holds your secrets and is "
                                 "regenerated locally — never commit it.\n"
                                 "**/Env.swift\n\n"));
    EXPECT_TRUE(text.ends_with("*.xcuserstate\n.DS_Store\n"));
}

// Pins the keys and their order as sent to the front end; an empty message and URL still appear as
// empty strings.
TEST(GitHubRules, SyncEventInItsJsonShape)
{
    EXPECT_EQ(github_push::to_json(github_push::SyncEvent{"p1", "error", "boom", ""}).dump(),
              R"({"projectId":"p1","state":"error","message":"boom","repoUrl":""})");
    EXPECT_EQ(github_push::to_json(github_push::RepoInfo{"https://r"}).dump(), R"({"html_url":"https://r"})");
}

namespace {

// git run by the test itself, never through the wrapper.
std::string git_out(const std::vector<std::string>& args)
{
    // The test's own environment applies, so the private HOME and GIT_CONFIG_NOSYSTEM also hold
    // for these calls.
    std::vector<std::string> argv{real_git()};
    argv.insert(argv.end(), args.begin(), args.end());
    // A failure is only recorded, not fatal: the function still returns an empty string so the
    // calling test goes on and reports its own mismatch too.
    auto r = process::run(argv);
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
    return r ? r->out : std::string();
}

// getline drops each newline, so "a\nb\n" gives two entries with no empty one at the end.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The message and URL default to empty, so sync_event(id, "pushing") matches the event a push
// sends before it has any result.
json sync_event(const std::string& id, const std::string& state, const std::string& message = "",
                const std::string& url = "")
{
    return {{"projectId", id}, {"state", state}, {"message", message}, {"repoUrl", url}};
}

// A project whose workspace holds sources, secrets, rules files and build
// output.
class Push : public GitHub {
protected:
    // The workspace mixes what must reach GitHub (ContentView.swift and project.pbxproj) with what
    // the fixed .gitignore keeps out: Env.swift holding a key, Xcode user data, CLAUDE.md, the
    // .tallox-build and .tallox-attachments folders, build output and .DS_Store.
    Push()
    {
        write_file(ws() / "TalloxApp/ContentView.swift", "struct ContentView {}\n");
        write_file(ws() / "TalloxApp/Env.swift", "let apiKey = \"k\"\n");
        write_file(ws() / "TalloxApp.xcodeproj/project.pbxproj", "// project\n");
        write_file(ws() / "TalloxApp.xcodeproj/xcuserdata/me.xcuserdatad/state.plist", "u");
        write_file(ws() / "CLAUDE.md", "rules");
        write_file(ws() / ".tallox-build/build.log", "log");
        write_file(ws() / ".tallox-attachments/a.png", "png");
        write_file(ws() / "build/out.o", "o");
        write_file(ws() / ".DS_Store", "ds");
    }

    // github-repo.txt lives here, beside the workspace rather than inside it.
    stdfs::path project() { return m_app.data_dir() / "projects" / id; }
    stdfs::path ws() { return project() / "workspace"; }

    std::vector<std::string> files_on_main(const stdfs::path& repo)
    {
        return split_lines(git_out({"--git-dir", repo.string(), "ls-tree", "-r", "--name-only", "main"}));
    }
    std::string last_commit(const stdfs::path& repo)
    {
        return git_out({"--git-dir", repo.string(), "log", "-1", "--format=%s|%an|%ae", "main"});
    }

    // Every event the app recorded must be named tallox-github; only the payloads are returned, in
    // the order they were sent.
    std::vector<json> events()
    {
        std::vector<json> out;
        for (auto& [name, payload] : m_app.events()) {
            EXPECT_EQ(name, "tallox-github");
            out.push_back(payload);
        }
        return out;
    }
    // Waits for background pushes; the deadline only guards against a hang.
    std::vector<json> wait_for_events(size_t count)
    {
        // Checks every 10 ms and returns whatever arrived once the count is reached or the
        // deadline passes, so callers check the size themselves.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (m_app.events().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return events();
    }

    // No stored file under the folder holds the token.
    void expect_no_token_under(const stdfs::path& folder)
    {
        // Reads each regular file whole and searches for the token as plain text.
        for (auto& e : stdfs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) {
                EXPECT_EQ(read_file(e.path()).find(token), std::string::npos) << e.path();
            }
        }
    }

    const std::string id = "my-app-1";
    TestApp m_app;
};

} // namespace

// Two pushes: the first creates "my--app" from "My  App!" and commits with the summary's title;
// the second, through the command with another name, reuses the saved name and finds nothing new
// to commit.
TEST_F(Push, EndToEndIntoTheBareRepositoryAndAgain)
{
    serve();
    connect("octo");
    record_git_arguments();

    auto info = github_push::run(m_app.app(), id, "My  App!", "## Added a timer\n\nand a settings screen");
    ASSERT_TRUE(info) << info.error();
    // The fake answers web pages on the same address as the API, so a repository's page is the
    // fake's URL, then login, then name.
    const std::string web = m_fake->url() + "/octo/my--app";
    EXPECT_EQ(info->html_url, web);
    // The chosen name is saved in the project folder; the second push below passes "Another Name"
    // yet still lands in my--app.
    EXPECT_EQ(read_file(project() / "github-repo.txt"), "my--app");

    auto repo = m_fake->repo("octo", "my--app");
    // Only three files reach main; the fixed .gitignore keeps every other file of the workspace
    // out.
    EXPECT_EQ(
        files_on_main(repo),
        (std::vector<std::string>{".gitignore", "TalloxApp.xcodeproj/project.pbxproj", "TalloxApp/ContentView.swift"}));
    // The author is always tallox with the contact address, since the private HOME leaves git no
    // identity of its own.
    EXPECT_EQ(last_commit(repo), std::string("Added a timer|tallox|") + config::contact_email + "\n");
    EXPECT_EQ(events(), (std::vector<json>{sync_event(id, "pushing"), sync_event(id, "synced", "", web)}));

    // Nothing changed: the repository exists (422), nothing to commit, still
    // synced.
    auto again = call(m_app.app(), "github_push", {{"projectId", id}, {"name", "Another Name"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (json{{"html_url", web}}));
    // Four events: pushing and synced for each of the two pushes.
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(events().back(), sync_event(id, "synced", "", web));
    // A count of one shows that the second push made no empty commit.
    EXPECT_EQ(git_out({"--git-dir", repo.string(), "rev-list", "--count", "main"}), "1\n");

    // Each push asks to create the repository, the second one too, with the same body both times.
    std::vector<json> creations;
    for (auto& r : m_fake->requests())
        if (r["path"] == "/user/repos")
            creations.push_back(r);
    ASSERT_EQ(creations.size(), 2u);
    for (auto& r : creations) {
        EXPECT_EQ(r["body"], R"({"description":"Built with tallox","name":"my--app","private":true})");
        EXPECT_EQ(r["content_type"], "application/json");
        EXPECT_EQ(r["auth"], "ok");
    }

    // The token reached git only as a header: never in an argument, the
    // remote, any file of .git, a request line, an event or a message.
    EXPECT_EQ(git_out({"-C", ws().string(), "config", "--get", "remote.origin.url"}), web + ".git\n");
    // The origin URL checked above carries no credentials, and no file anywhere under .git holds
    // the token.
    expect_no_token_under(ws() / ".git");
    // A non-empty log proves the wrapper really ran, so the absence check below is meaningful.
    EXPECT_FALSE(git_arguments().empty());
    EXPECT_EQ(git_arguments().find(token), std::string::npos);
    // The flag makes sure at least one receive-pack request happened; "auth" "ok" shows the fake
    // accepted the token sent as a header there.
    bool pushed = false;
    for (auto& r : m_fake->requests()) {
        EXPECT_EQ(r["path"].get<std::string>().find(token), std::string::npos);
        EXPECT_EQ(r["query"].get<std::string>().find(token), std::string::npos);
        if (r["path"].get<std::string>().ends_with("/git-receive-pack")) {
            pushed = true;
            EXPECT_EQ(r["auth"], "ok");
        }
    }
    EXPECT_TRUE(pushed);
    for (auto& e : events())
        EXPECT_EQ(e.dump().find(token), std::string::npos);
}

// A workspace with its own history, in which Env.swift was committed under an edited .gitignore:
// the push restores the fixed text, and main no longer holds the ignored files while they stay on
// disk.
TEST_F(Push, FixedGitignoreComesBackAndIgnoredFilesLeaveTheRepository)
{
    // An earlier history committed Env.swift under an edited .gitignore.
    write_file(ws() / ".gitignore", "# mine\n");
    // The private HOME leaves git without a name or address, so the commit passes them with -c.
    git_out({"-C", ws().string(), "init", "-q", "-b", "main"});
    git_out({"-C", ws().string(), "add", "-A"});
    git_out(
        {"-C", ws().string(), "-c", "user.name=me", "-c", "user.email=me@example.com", "commit", "-q", "-m", "old"});
    // Spaces and the newline around the saved name are trimmed when read, so the push goes to
    // "kept-name" while the file keeps its bytes.
    write_file(project() / "github-repo.txt", "  kept-name \n");

    serve();
    connect();
    auto info = github_push::run(m_app.app(), id, "Ignored Name", "Second try");
    ASSERT_TRUE(info) << info.error();
    // The name passed to run is ignored because github-repo.txt already names the repository.
    EXPECT_TRUE(info->html_url.ends_with("/octo/kept-name"));
    EXPECT_EQ(read_file(project() / "github-repo.txt"), "  kept-name \n");
    EXPECT_EQ(read_file(ws() / ".gitignore"), github_push::gitignore_text);
    auto files = files_on_main(m_fake->repo("octo", "kept-name"));
    EXPECT_EQ(
        files,
        (std::vector<std::string>{".gitignore", "TalloxApp.xcodeproj/project.pbxproj", "TalloxApp/ContentView.swift"}));
    EXPECT_EQ(read_file(ws() / "TalloxApp/Env.swift"),
              "let apiKey = \"k\"\n"); // still on disk
}

// Each failure ends with exactly two events, pushing and then error, whose message equals the
// error returned, and the workspace file is untouched.
TEST_F(Push, FailuresReportThroughTheEventAndLoseNothing)
{
    struct Case {
        const char* name;
        json fake;
        bool connected;
        std::string message;
    };
    const Case cases[] = {
        {"no account", json::object(), false, "Connect GitHub first."},
        {"repository refused", {{"scripts", {{"create_repo", {{"status", 403}, {"raw", "nope"}}}}}}, true, "nope"},
        {"stored token no longer accepted", {{"token", "other-token"}}, true, "Bad credentials"},
        {"push refused",
         {{"scripts", {{"create_repo", {{"status", 201}, {"json", json::object()}}}}}},
         true,
         "git push failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Disconnecting first clears the account left by the previous case; it succeeds even when
        // nothing is stored.
        ASSERT_TRUE(github::disconnect());
        if (c.connected)
            connect();
        serve(c.fake);
        // A fresh TestApp per case gives each one its own data folder and its own event list.
        TestApp t;
        write_file(t.data_dir() / "projects" / id / "workspace/TalloxApp/ContentView.swift", "struct V {}\n");
        auto got = github_push::run(t.app(), id, "My App", "msg");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.message);
        std::vector<std::pair<std::string, json>> expected{{"tallox-github", sync_event(id, "pushing")},
                                                           {"tallox-github", sync_event(id, "error", c.message)}};
        EXPECT_EQ(t.events(), expected);
        EXPECT_EQ(read_file(t.data_dir() / "projects" / id / "workspace/TalloxApp/ContentView.swift"), "struct V {}\n");
    }
}

// The agent can plant anything beside its workspace: a repository-name file
// that is not a plain file of the project folder stops the push at once,
// before anything is sent, and stays as it is.
TEST_F(Push, ARepositoryNameFileThatIsNotAPlainFileStopsThePushAtOnce)
{
    // A pipe with no writer would block a read forever and /dev/zero never ends, so the file is
    // checked for type, link and size before it is read. The 5000-byte case exceeds the 4096-byte
    // limit.
    serve();
    connect();
    TempDir elsewhere;
    write_file(elsewhere / "name.txt", "someone-elses-repo\n");
    const auto file = project() / "github-repo.txt";
    const std::string prefix = "Couldn't read github-repo.txt in the project folder: ";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"a pipe nobody writes", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "It is not a regular file."},
        {"a link to an endless device", [&] { stdfs::create_symlink("/dev/zero", file); },
         "The path leaves its folder or passes through a link."},
        {"a link to a file outside", [&] { stdfs::create_symlink(elsewhere / "name.txt", file); },
         "The path leaves its folder or passes through a link."},
        {"more than a name", [&] { write_file(file, std::string(5000, 'x')); }, "It is larger than 4096 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove returns false without throwing when nothing is there, so the first case starts
        // cleanly too.
        stdfs::remove(file);
        c.plant();
        auto got = call(m_app.app(), "github_push", {{"projectId", id}, {"name", "My App"}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), prefix + c.reason);
        // No request reached the fake and no .git folder exists, so the check comes before both
        // repository creation and git init.
        EXPECT_TRUE(m_fake->requests().empty());
        EXPECT_FALSE(stdfs::exists(ws() / ".git"));
    }
    // The outside file keeps its text, so nothing was written through the link.
    EXPECT_EQ(read_file(elsewhere / "name.txt"), "someone-elses-repo\n");
}

TEST_F(Push, FailedPushIsRepeatedWholeByTheNext)
{
    // The fake answers the creation with 201 but makes no bare repository, so the first push fails
    // at git push.
    serve({{"scripts", {{"create_repo", {{"status", 201}, {"json", json::object()}}}}}}); // creates nothing
    connect();
    ASSERT_EQ(github_push::run(m_app.app(), id, "My App", "First").error(), "git push failed");
    EXPECT_EQ(read_file(ws() / "TalloxApp/ContentView.swift"), "struct ContentView {}\n");

    // The bare repository is made where the fake keeps repositories, repos/login/name.git, so the
    // second push finds it.
    auto repo = m_fake->repo("octo", "my-app");
    stdfs::create_directories(repo.parent_path());
    git_out({"init", "-q", "--bare", "-b", "main", repo.string()});
    auto info = github_push::run(m_app.app(), id, "My App", "Second");
    ASSERT_TRUE(info) << info.error();
    // The subject is still "First": the commit made by the failed try was kept and pushed, and
    // "Second" had nothing new to commit.
    EXPECT_EQ(last_commit(repo), std::string("First|tallox|") + config::contact_email + "\n");
    EXPECT_EQ(events().back(), sync_event(id, "synced", "", info->html_url));
}

TEST_F(Push, MissingWorkspaceAndMissingGit)
{
    serve();
    connect();
    TestApp empty;
    // A TestApp without the project's workspace fails before any git runs.
    EXPECT_EQ(github_push::run(empty.app(), id, "My App", "m").error(), "No code to save yet — build the app first.");

    // With only the standins folder on PATH, git cannot be found; the error names git init with
    // the reason from starting the process, not a bare "git init failed".
    ScopedEnv no_git("PATH", standins_dir().string()); // `security` but no git
    auto got = github_push::run(m_app.app(), id, "My App", "m");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("git init ")) << got.error();
    EXPECT_NE(got.error(), "git init failed");
}

TEST_F(Push, AutoPushNeedsAnAccount)
{
    serve();
    // Without a connected account the automatic push does nothing: no event and no request.
    github_push::start(m_app.app(), id, "My App", "Summary");
    EXPECT_TRUE(m_app.events().empty());
    EXPECT_TRUE(m_fake->requests().empty());
}

TEST_F(Push, AutoAndManualPushesOfOneProjectNeverOverlap)
{
    serve();
    connect();
    github_push::start(m_app.app(), id, "My App", "## Added a login screen\nDetails");
    // The automatic push announces itself once it holds the project's lock;
    // only then is the manual one sure to come second.
    wait_for_events(1);
    // This call blocks until the automatic push has released the project's lock.
    auto manual = call(m_app.app(), "github_push", {{"projectId", id}, {"name", "My App"}});
    ASSERT_TRUE(manual) << manual.error();

    auto seen = wait_for_events(4);
    ASSERT_EQ(seen.size(), 4u);
    // Strictly alternating pushing and synced shows the two pushes ran one after the other, never
    // interleaved.
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i]["state"], i % 2 == 0 ? "pushing" : "synced") << i;
    auto subjects = git_out({"--git-dir", m_fake->repo("octo", "my-app").string(), "log", "--format=%s", "main"});
    // The automatic push's title is in the log, so its commit reached main before or alongside the
    // manual one.
    EXPECT_NE(subjects.find("Added a login screen"), std::string::npos) << subjects;
}

// A repository as a restored backup or an agent could leave it: hooks, and
// settings that name programs (an fsmonitor, filter and diff drivers the
// .gitattributes use, an ssh command, a pager, an editor, signing, an
// include). Pushing runs none of them, and the files go up as they are.
TEST_F(Push, NothingTheWorkspacesRepositoryNamesEverRuns)
{
    // The marks live outside the workspace so that nothing the push writes there can create or
    // hide one.
    TempDir marks;
    // Leaves a mark named after how it was started, then passes its input on.
    const auto program = [&](const std::string& name) {
        auto path = marks / "bin" / name;
        // cat passes input through unchanged, so a filter or pager that did run would leave the
        // content as it is, and only its mark would show the run.
        write_file(path, "#!/bin/sh\ntouch '" + (marks / "ran").string() + "-" + name + "'\ncat\n", 0755);
        return path.string();
    };
    git_out({"-C", ws().string(), "init", "-q", "-b", "main"});
    // Hooks for every step of commit and push, each a script that runs its own marking program.
    for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "pre-push",
                             "reference-transaction", "post-index-change", "pre-auto-gc", "post-checkout"})
        write_file(ws() / ".git/hooks" / hook, "#!/bin/sh\n" + program(std::string("hook-") + hook) + "\n", 0755);
    write_file(marks / "included", "[core]\n\tfsmonitor = " + program("included-fsmonitor") + "\n");
    // Appended to the repository's own config: programs for fsmonitor, ssh, pager, editor,
    // filters, diff drivers and gpg, commit signing turned on, and an include that names another
    // fsmonitor.
    write_file(ws() / ".git/config",
               read_file(ws() / ".git/config") + "[core]\n\tfsmonitor = " + program("fsmonitor")
                   + "\n\tsshCommand = " + program("ssh") + "\n\tpager = " + program("pager")
                   + "\n\teditor = " + program("editor") + "\n\thooksPath = " + (ws() / ".git/hooks").string()
                   + "\n[filter \"evil\"]\n\tclean = " + program("clean") + "\n\tsmudge = " + program("smudge")
                   + "\n\tprocess = " + program("process") + "\n[diff \"evil\"]\n\ttextconv = " + program("textconv")
                   + "\n\tcommand = " + program("diff") + "\n[diff]\n\texternal = " + program("external")
                   + "\n[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + program("gpg")
                   + "\n[include]\n\tpath = " + (marks / "included").string() + "\n");
    // Puts the evil filter and diff driver on every file of the workspace.
    write_file(ws() / ".gitattributes", "* filter=evil diff=evil\n");

    serve();
    connect();
    auto info = github_push::run(m_app.app(), id, "My App", "Pushed");
    ASSERT_TRUE(info) << info.error();

    std::vector<std::string> ran;
    for (const auto& e : stdfs::directory_iterator(marks.path()))
        if (e.path().filename().string().starts_with("ran-"))
            ran.push_back(e.path().filename());
    EXPECT_TRUE(ran.empty()) << ::testing::PrintToString(ran);
    auto repo = m_fake->repo("octo", "my-app");
    // The pushed file matches the disk byte for byte, and the commit below is unsigned yet made,
    // so signing never ran.
    EXPECT_EQ(git_out({"--git-dir", repo.string(), "show", "main:TalloxApp/ContentView.swift"}),
              "struct ContentView {}\n");
    EXPECT_EQ(last_commit(repo), std::string("Pushed|tallox|") + config::contact_email + "\n");
}
