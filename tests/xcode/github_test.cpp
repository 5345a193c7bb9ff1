#include "xcode/github.h"

#include "command_call.h"
#include "config/app_config.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

const std::string token = "gho_tallox_test_secret_0123456789";

// The fake GitHub of tests/fakes, started on an ephemeral port for one test
// and killed with it.
class FakeGitHub {
public:
    explicit FakeGitHub(json config)
    {
        config["repos"] = (m_dir / "repos").string();
        config["log"] = (m_dir / "requests.log").string();
        write_file(m_dir / "config.json", config.dump());
        process::Options options;
        options.own_group = true;
        auto child = process::spawn({(fakes_bin_dir() / "fake_github").string(), (m_dir / "config.json").string()},
                                    options);
        if (!child)
            throw std::runtime_error(child.error());
        m_child = *child;
        std::string line;
        char c = 0;
        while (::read(m_child.out_fd, &c, 1) == 1 && c != '\n')
            line += c;
        m_url = "http://127.0.0.1:" + line;
    }
    ~FakeGitHub()
    {
        process::kill_group(m_child.pid);
        int status = 0;
        ::waitpid(m_child.pid, &status, 0);
        ::close(m_child.out_fd);
        ::close(m_child.err_fd);
    }
    FakeGitHub(const FakeGitHub&) = delete;
    FakeGitHub& operator=(const FakeGitHub&) = delete;

    const std::string& url() const { return m_url; }
    stdfs::path repo(const std::string& login, const std::string& name) const
    {
        return m_dir / "repos" / login / (name + ".git");
    }
    // Every request so far, one JSON object each.
    std::vector<json> requests() const
    {
        std::vector<json> out;
        std::istringstream in(stdfs::exists(m_dir / "requests.log") ? read_file(m_dir / "requests.log") : "");
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }

private:
    TempDir m_dir;
    process::Child m_child;
    std::string m_url;
};

std::string real_git()
{
    std::istringstream path(std::getenv("PATH"));
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && ::access((stdfs::path(dir) / "git").c_str(), X_OK) == 0)
            return (stdfs::path(dir) / "git").string();
    return "/usr/bin/git";
}

// git run by the test itself, never through the wrapper.
std::string git_out(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{real_git()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = process::run(argv);
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
    return r ? r->out : std::string();
}

// The keychain in a private folder, the stand-ins on PATH, a private HOME
// so no git configuration of the machine applies, and the fake as GitHub.
class GitHub : public ::testing::Test {
protected:
    GitHub()
        : m_home("HOME", (m_dir / "home").string()),
          m_nosystem("GIT_CONFIG_NOSYSTEM", "1"),
          m_path("PATH", standins_dir().string() + ":" + std::getenv("PATH")),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_dir / "keychain").string())
    {
        stdfs::create_directories(m_dir / "home");
    }

    void serve(json config = json::object())
    {
        if (!config.contains("token"))
            config["token"] = token;
        m_fake.reset(); // the old one's environment first
        m_web.reset();
        m_api.reset();
        m_fake = std::make_unique<FakeGitHub>(std::move(config));
        m_web = std::make_unique<ScopedEnv>(config::github_web_env, m_fake->url());
        m_api = std::make_unique<ScopedEnv>(config::github_api_env, m_fake->url());
    }

    void connect(const std::string& login = "octo")
    {
        ASSERT_EQ(keychain::set("tallox-github", "token", github::account_text({token, login})),
                  keychain::SetOutcome::Stored);
    }

    // Puts a git wrapper first on PATH that records every argument.
    void record_git_arguments()
    {
        auto bin = m_dir / "wrap";
        write_file(bin / "git",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (m_dir / "git-args").string() +
                       "'\nexec '" + real_git() + "' \"$@\"\n",
                   0755);
        m_wrapped = std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
    }
    std::string git_arguments() { return read_file(m_dir / "git-args"); }

    TempDir m_dir;
    ScopedEnv m_home, m_nosystem, m_path, m_keychain;
    std::unique_ptr<FakeGitHub> m_fake;
    std::unique_ptr<ScopedEnv> m_web, m_api, m_wrapped;
};

// Records the waits instead of sleeping.
struct Waits {
    std::vector<int64_t> seconds;
    github::Sleep sleep()
    {
        return [this](std::chrono::seconds s) { seconds.push_back(s.count()); };
    }
};

json pending(int status = 200) { return {{"status", status}, {"body", {{"error", "authorization_pending"}}}}; }
json error_code(const std::string& code) { return {{"status", 400}, {"body", {{"error", code}}}}; }
json granted() { return {{"body", {{"access_token", token}, {"token_type", "bearer"}}}}; }

} // namespace

// ---- pure rules -----------------------------------------------------------------

TEST(GitHubRules, CommitTitles)
{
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
        EXPECT_EQ(github::commit_title(message), title) << message;
    // 72 characters of two bytes each are kept whole.
    std::string wide;
    for (int i = 0; i < 72; ++i)
        wide += "é";
    EXPECT_EQ(github::commit_title(wide), wide);
}

TEST(GitHubRules, RepositoryNames)
{
    const std::pair<std::string, std::string> cases[] = {
        {"My App", "my-app"},
        {"My  App!", "my--app"},
        {"  Habit Tracker 2  ", "habit-tracker-2"},
        {"!!!", "tallox-app"},
        {"日本語", "tallox-app"},
        {"Café Olé", "caf--ol"},
        {"--x--", "x"},
        {"", "tallox-app"},
    };
    for (const auto& [name, repo] : cases)
        EXPECT_EQ(github::repo_name(name), repo) << name;
}

TEST(GitHubRules, GitignoreIsTheFixedText)
{
    TempDir dir;
    write_file(dir / ".gitignore", "edited\n");
    ASSERT_TRUE(github::write_gitignore(dir.path()));
    auto text = read_file(dir / ".gitignore");
    EXPECT_EQ(text.size(), 363u);
    EXPECT_EQ(text, github::gitignore_text);
    EXPECT_TRUE(text.starts_with("# tallox: Env.swift holds your secrets and is regenerated locally — never commit it.\n"
                                 "**/Env.swift\n\n"));
    EXPECT_TRUE(text.ends_with("*.xcuserstate\n.DS_Store\n"));
}

TEST(GitHubRules, RecordsInTheirJsonShape)
{
    EXPECT_EQ(github::to_json(github::DeviceCode{"dc", "UC-1", "https://v", 5}).dump(),
              R"({"user_code":"UC-1","verification_uri":"https://v","device_code":"dc","interval":5})");
    EXPECT_EQ(github::to_json(github::SyncEvent{"p1", "error", "boom", ""}).dump(),
              R"({"projectId":"p1","state":"error","message":"boom","repoUrl":""})");
    EXPECT_EQ(github::account_text({"t", "octo"}), R"({"token":"t","login":"octo"})");
    auto account = github::account_from_text(R"({"login":"octo","token":"t"})");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->token, "t");
    for (auto bad : {"", "null", "[]", R"({"token":"t"})", R"({"token":1,"login":"x"})", "token=t"})
        EXPECT_FALSE(github::account_from_text(bad)) << bad;
}

// ---- device flow ---------------------------------------------------------------

TEST_F(GitHub, StartDeviceSendsTheFormAndAnswersTheCode)
{
    serve();
    TestApp t;
    auto code = call(t.app(), "github_start_device");
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, (json{{"user_code", "ABCD-1234"},
                           {"verification_uri", "https://github.com/login/device"},
                           {"device_code", "fake-device-code"},
                           {"interval", 5}}));
    auto requests = m_fake->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/login/device/code");
    EXPECT_EQ(requests[0]["accept"], "application/json");
    EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0]["body"], std::string("client_id=") + config::github_client_id + "&scope=repo");
}

TEST_F(GitHub, StartDeviceFailures)
{
    struct Case {
        json answer;
        std::string expected; // whole message, or its start when it ends in "*"
    };
    const Case cases[] = {
        {{{"status", 500}, {"body", "boom"}}, "500: boom"},
        {{{"body", "<html>"}}, "Failed to read JSON: *"},
        {{{"body", json::array()}}, "Failed to read JSON: invalid type: sequence, expected struct DeviceCode"},
        {{{"body", {{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "v"}}}},
         "Failed to read JSON: missing field `interval`"},
    };
    for (const auto& c : cases) {
        serve({{"device", c.answer}});
        auto got = github::github_start_device();
        ASSERT_FALSE(got) << c.expected;
        if (c.expected.ends_with("*"))
            EXPECT_TRUE(got.error().starts_with(c.expected.substr(0, c.expected.size() - 1))) << got.error();
        else
            EXPECT_EQ(got.error(), c.expected);
    }
    ScopedEnv nowhere(config::github_web_env, "http://127.0.0.1:1");
    auto got = github::github_start_device();
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
}

TEST_F(GitHub, PollingTable)
{
    struct Case {
        const char* name;
        uint64_t interval;
        json answers;
        std::vector<int64_t> waits;
        std::string outcome; // the login, or the message
        bool ok;
    };
    const std::vector<int64_t> ninety_fives(90, 5);
    const Case cases[] = {
        {"token on the first poll comes after one wait", 8, {granted()}, {8}, "octo", true},
        {"interval 0 is raised to 5", 0, {pending(), granted()}, {5, 5}, "octo", true},
        {"interval 3 is raised to 5", 3, {granted()}, {5}, "octo", true},
        {"slow_down adds 5 each time", 5, {error_code("slow_down"), error_code("slow_down"), granted()}, {5, 10, 15},
         "octo", true},
        {"pending with an error status is still pending", 5, {pending(400), pending(428), granted()}, {5, 5, 5},
         "octo", true},
        {"an answer with neither key polls again", 5, {json{{"body", json::object()}}, granted()}, {5, 5}, "octo",
         true},
        {"expired", 5, {pending(), error_code("expired_token")}, {5, 5}, "The code expired — try connecting again.",
         false},
        {"denied", 5, {error_code("access_denied")}, {5}, "Authorization was cancelled.", false},
        {"other codes end with the code", 5, {error_code("unsupported_grant_type")}, {5}, "unsupported_grant_type",
         false},
        {"ninety pending polls time out", 0, {pending()}, ninety_fives, "Timed out waiting for GitHub authorization.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        github::github_disconnect();
        serve({{"token_answers", c.answers}});
        Waits waits;
        auto got = github::poll_token("the-device-code", c.interval, waits.sleep());
        EXPECT_EQ(waits.seconds, c.waits);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.outcome);
            auto account = github::keychain_get();
            ASSERT_TRUE(account);
            EXPECT_EQ(account->token, token);
            EXPECT_EQ(account->login, "octo");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.outcome);
            EXPECT_FALSE(github::keychain_get());
        }
    }
}

TEST_F(GitHub, PollSendsTheDeviceGrantAndReadsTheUserWithTheToken)
{
    serve({{"login", "mona"}});
    Waits waits;
    ASSERT_EQ(github::poll_token("dc 1", 5, waits.sleep()), "mona");
    auto requests = m_fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], std::string("client_id=") + config::github_client_id +
                                       "&device_code=dc%201&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    EXPECT_EQ(requests[1]["path"], "/user");
    EXPECT_EQ(requests[1]["auth"], "ok");
    EXPECT_EQ(requests[1]["accept"], "application/vnd.github+json");
    EXPECT_EQ(requests[1]["user_agent"], "tallox");
}

TEST_F(GitHub, PollFailuresAfterTheToken)
{
    struct Case {
        json config;
        std::string expected; // whole message, or its start when it ends in "*"
    };
    const Case cases[] = {
        {{{"token_answers", {json{{"body", "not json"}}}}}, "Failed to read JSON: *"},
        {{{"user", {{"body", {{"id", 1}}}}}}, "Couldn't read your GitHub username."},
        {{{"user", {{"body", {{"login", 7}}}}}}, "Couldn't read your GitHub username."},
        {{{"user", {{"body", "<html>"}}}}, "Failed to read JSON: *"},
        {{{"user", {{"status", 500}, {"body", {{"login", "octo"}}}}}}, "the server answered with HTTP status 500"},
    };
    for (const auto& c : cases) {
        serve(c.config);
        Waits waits;
        auto got = github::poll_token("dc", 5, waits.sleep());
        ASSERT_FALSE(got) << c.expected;
        if (c.expected.ends_with("*"))
            EXPECT_TRUE(got.error().starts_with(c.expected.substr(0, c.expected.size() - 1))) << got.error();
        else
            EXPECT_EQ(got.error(), c.expected);
        EXPECT_EQ(got.error().find(token), std::string::npos);
    }
}

TEST_F(GitHub, KeychainThatRefusesTheToken)
{
    serve();
    write_file(m_dir / "not-a-folder", "");
    ScopedEnv broken("TALLOX_KEYCHAIN_DIR", (m_dir / "not-a-folder" / "kc").string());
    Waits waits;
    auto got = github::poll_token("dc", 5, waits.sleep());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Couldn't save the GitHub token to the Keychain.");
}

TEST_F(GitHub, StatusAndDisconnect)
{
    TestApp t;
    EXPECT_EQ(call(t.app(), "github_status"), json(nullptr));
    ASSERT_EQ(keychain::set("tallox-github", "token", "not an account"), keychain::SetOutcome::Stored);
    EXPECT_EQ(call(t.app(), "github_status"), json(nullptr));
    connect("octo");
    EXPECT_EQ(call(t.app(), "github_status"), json("octo"));
    EXPECT_EQ(call(t.app(), "github_disconnect"), json(nullptr));
    EXPECT_EQ(call(t.app(), "github_disconnect"), json(nullptr));
    EXPECT_EQ(call(t.app(), "github_status"), json(nullptr));
}

TEST_F(GitHub, FinishDeviceCommandStoresTheAccount)
{
    // Interval 0 still waits 5 seconds once: the command uses the real clock.
    serve();
    TestApp t;
    auto login = call(t.app(), "github_finish_device", {{"deviceCode", "dc"}, {"interval", 0}});
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(*login, "octo");
    EXPECT_EQ(call(t.app(), "github_status"), json("octo"));
}

// ---- push ------------------------------------------------------------------------

namespace {

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

json sync_event(const std::string& id, const std::string& state, const std::string& message = "",
                const std::string& url = "")
{
    return {{"projectId", id}, {"state", state}, {"message", message}, {"repoUrl", url}};
}

// A project whose workspace holds sources, secrets, rules files and build output.
class Push : public GitHub {
protected:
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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (m_app.events().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return events();
    }

    // No stored file under the folder holds the token.
    void expect_no_token_under(const stdfs::path& folder)
    {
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

TEST_F(Push, EndToEndIntoTheBareRepositoryAndAgain)
{
    serve();
    connect("octo");
    record_git_arguments();

    auto info = github::do_push(m_app.app(), id, "My  App!", "## Added a timer\n\nand a settings screen");
    ASSERT_TRUE(info) << info.error();
    const std::string web = m_fake->url() + "/octo/my--app";
    EXPECT_EQ(info->html_url, web);
    EXPECT_EQ(read_file(project() / "github-repo.txt"), "my--app");

    auto repo = m_fake->repo("octo", "my--app");
    EXPECT_EQ(files_on_main(repo), (std::vector<std::string>{".gitignore", "TalloxApp.xcodeproj/project.pbxproj",
                                                             "TalloxApp/ContentView.swift"}));
    EXPECT_EQ(last_commit(repo), std::string("Added a timer|tallox|") + config::contact_email + "\n");
    EXPECT_EQ(events(), (std::vector<json>{sync_event(id, "pushing"), sync_event(id, "synced", "", web)}));

    // Nothing changed: the repository exists (422), nothing to commit, still synced.
    auto again = call(m_app.app(), "github_push", {{"projectId", id}, {"name", "Another Name"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (json{{"html_url", web}}));
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(events().back(), sync_event(id, "synced", "", web));
    EXPECT_EQ(git_out({"--git-dir", repo.string(), "rev-list", "--count", "main"}), "1\n");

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
    expect_no_token_under(ws() / ".git");
    EXPECT_FALSE(git_arguments().empty());
    EXPECT_EQ(git_arguments().find(token), std::string::npos);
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

TEST_F(Push, FixedGitignoreComesBackAndIgnoredFilesLeaveTheRepository)
{
    // An earlier history committed Env.swift under an edited .gitignore.
    write_file(ws() / ".gitignore", "# mine\n");
    git_out({"-C", ws().string(), "init", "-q", "-b", "main"});
    git_out({"-C", ws().string(), "add", "-A"});
    git_out({"-C", ws().string(), "-c", "user.name=me", "-c", "user.email=me@example.com", "commit", "-q", "-m",
             "old"});
    write_file(project() / "github-repo.txt", "  kept-name \n");

    serve();
    connect();
    auto info = github::do_push(m_app.app(), id, "Ignored Name", "Second try");
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->html_url.ends_with("/octo/kept-name"));
    EXPECT_EQ(read_file(project() / "github-repo.txt"), "  kept-name \n");
    EXPECT_EQ(read_file(ws() / ".gitignore"), github::gitignore_text);
    auto files = files_on_main(m_fake->repo("octo", "kept-name"));
    EXPECT_EQ(files, (std::vector<std::string>{".gitignore", "TalloxApp.xcodeproj/project.pbxproj",
                                               "TalloxApp/ContentView.swift"}));
    EXPECT_EQ(read_file(ws() / "TalloxApp/Env.swift"), "let apiKey = \"k\"\n"); // still on disk
}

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
        {"repository refused", {{"create_repo", {{"status", 403}, {"body", "nope"}}}}, true, "403: nope"},
        {"stored token no longer accepted", {{"token", "other-token"}}, true,
         R"(401: {"message":"Bad credentials"})"},
        {"push refused", {{"create_repo", {{"status", 201}, {"body", json::object()}}}}, true, "git push failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        github::github_disconnect();
        if (c.connected)
            connect();
        serve(c.fake);
        TestApp t;
        write_file(t.data_dir() / "projects" / id / "workspace/TalloxApp/ContentView.swift", "struct V {}\n");
        auto got = github::do_push(t.app(), id, "My App", "msg");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.message);
        std::vector<std::pair<std::string, json>> expected{{"tallox-github", sync_event(id, "pushing")},
                                                           {"tallox-github", sync_event(id, "error", c.message)}};
        EXPECT_EQ(t.events(), expected);
        EXPECT_EQ(read_file(t.data_dir() / "projects" / id / "workspace/TalloxApp/ContentView.swift"),
                  "struct V {}\n");
    }
}

TEST_F(Push, FailedPushIsRepeatedWholeByTheNext)
{
    serve({{"create_repo", {{"status", 201}, {"body", json::object()}}}}); // creates nothing
    connect();
    ASSERT_EQ(github::do_push(m_app.app(), id, "My App", "First").error(), "git push failed");
    EXPECT_EQ(read_file(ws() / "TalloxApp/ContentView.swift"), "struct ContentView {}\n");

    auto repo = m_fake->repo("octo", "my-app");
    stdfs::create_directories(repo.parent_path());
    git_out({"init", "-q", "--bare", "-b", "main", repo.string()});
    auto info = github::do_push(m_app.app(), id, "My App", "Second");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(last_commit(repo), std::string("First|tallox|") + config::contact_email + "\n");
    EXPECT_EQ(events().back(), sync_event(id, "synced", "", info->html_url));
}

TEST_F(Push, MissingWorkspaceAndMissingGit)
{
    serve();
    connect();
    TestApp empty;
    EXPECT_EQ(github::do_push(empty.app(), id, "My App", "m").error(), "No code to save yet — build the app first.");

    ScopedEnv no_git("PATH", standins_dir().string()); // `security` but no git
    auto got = github::do_push(m_app.app(), id, "My App", "m");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("git init ")) << got.error();
    EXPECT_NE(got.error(), "git init failed");
}

TEST_F(Push, AutoPushNeedsAnAccount)
{
    serve();
    github::auto_push(m_app.app(), id, "My App", "Summary");
    EXPECT_TRUE(m_app.events().empty());
    EXPECT_TRUE(m_fake->requests().empty());
}

TEST_F(Push, AutoAndManualPushesOfOneProjectNeverOverlap)
{
    serve();
    connect();
    github::auto_push(m_app.app(), id, "My App", "## Added a login screen\nDetails");
    // The automatic push announces itself once it holds the project's lock;
    // only then is the manual one sure to come second.
    wait_for_events(1);
    auto manual = call(m_app.app(), "github_push", {{"projectId", id}, {"name", "My App"}});
    ASSERT_TRUE(manual) << manual.error();

    auto seen = wait_for_events(4);
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i]["state"], i % 2 == 0 ? "pushing" : "synced") << i;
    auto subjects = git_out({"--git-dir", m_fake->repo("octo", "my-app").string(), "log", "--format=%s", "main"});
    EXPECT_NE(subjects.find("Added a login screen"), std::string::npos) << subjects;
}
