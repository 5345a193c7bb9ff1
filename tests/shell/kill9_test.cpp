#include "cloud/session.h"
#include "config/app_config.h"
#include "fake_cloud.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process_testing.h"
#include "process_watch.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <thread>

using testing_support::TempDir;
namespace stdfs = std::filesystem;

namespace {

// The shipped loopback shell, started in `home` and killed with SIGKILL
// (its whole group, so a tool it runs dies with it) when the test says so.
class Server {
public:
    // `env` is added to the server's environment, replacing what it names.
    Server(const stdfs::path& home, const stdfs::path& cwd = {},
           const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        process::Options options;
        options.own_group = true;
        options.cwd = cwd;
        options.env = {{"HOME", home.string()},
                       {"XDG_DATA_HOME", ""},
                       {"SHELL", "/bin/true"},
                       {"PATH", testing_support::standins_dir().string() + ":" + std::getenv("PATH")}};
        if (!home.empty())
            options.env.emplace_back("TALLOX_KEYCHAIN_DIR", (home / "keychain").string());
        for (const auto& [name, value] : env) {
            std::erase_if(options.env, [&](const auto& kept) { return kept.first == name; });
            options.env.emplace_back(name, value);
        }
        auto child = process::spawn({(testing_support::build_dir() / "bin" / "tallox-headless").string()}, options);
        if (!child)
            throw std::runtime_error(child.error().message);
        m_child = *child;
        ::close(m_child.err_fd); // SIGPIPE is ignored there; what it says is not looked at
        std::string line;
        char c;
        while (::read(m_child.out_fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(m_child.out_fd);
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{64}))")))
            throw std::runtime_error("unexpected first line: " + line);
        m_port = std::stoi(m[1]);
        m_key = m[2];
        // The HTTP client library builds its parsers on first use, in code
        // the thread sanitizer cannot see; do that here, before any thread.
        (void)invoke("get_settings", json::object());
    }
    ~Server() { kill(); }

    void kill()
    {
        if (m_child.pid <= 0)
            return;
        process::kill_group(m_child.pid);
        process::reap(m_child.pid, nullptr);
        m_child.pid = -1;
    }

    // The envelope, or none when the server did not answer.
    std::optional<json> invoke(const std::string& cmd, const json& args) const
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(300, 0); // only stops a hang: a loaded machine runs the keychain tool per value slowly
        httplib::Headers headers{{"X-Tallox-Key", m_key}, {"Host", "127.0.0.1:" + std::to_string(m_port)}};
        auto res = client.Post("/__invoke", headers, json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
        if (!res || res->status != 200)
            return std::nullopt;
        return json::parse(res->body, nullptr, false);
    }
    json value(const std::string& cmd, const json& args) const
    {
        auto answer = invoke(cmd, args);
        if (!answer || !(*answer)["ok"].get<bool>())
            throw std::runtime_error(cmd + " failed: " + (answer ? answer->dump() : "no answer"));
        return (*answer)["value"];
    }

private:
    process::Child m_child;
    int m_port = 0;
    std::string m_key;
};

// Every JSON file under `folder` that is not a temporary file or folder of
// an interrupted write, with whether it parses.
std::vector<std::pair<stdfs::path, bool>> stored_json(const stdfs::path& folder)
{
    std::vector<std::pair<stdfs::path, bool>> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.find(".tmp-") != std::string::npos) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->path().extension() != ".json")
            continue;
        auto text = fs::read_file(it->path());
        out.emplace_back(it->path(), text && !json::parse(*text, nullptr, false).is_discarded());
    }
    return out;
}

// One kind of stored write: what is set up once, and the request sent over
// and over (the n-th time) until the server dies.
struct Kind {
    const char* name;
    std::function<json(Server&)> setup; // answers the context, e.g. a project id
    std::function<void(const Server&, const json& context, int n)> send;
    const char* written; // a file that must exist once some writes landed
};

std::string project_of(Server& s)
{
    return s.value("create_project", {{"name", "Kill Test"}})["id"];
}

const Kind kinds[] = {
    {"settings", [](Server&) { return json(); },
     [](const Server& s, const json&, int n) {
         if (n % 2)
             s.invoke("set_settings", {{"teamId", "T" + std::to_string(n)}, {"bundlePrefix", "com.kill"}});
         else
             s.invoke("set_device_team", {{"teamId", "D" + std::to_string(n)}});
     },
     "settings.json"},
    {"key", [](Server&) { return json(); },
     [](const Server& s, const json&, int n) {
         s.invoke("set_api_key",
                  {{"keyId", "K" + std::to_string(n)},
                   {"issuerId", "I"},
                   {"p8", std::string(64 * 1024, char('a' + n % 26))}});
     },
     "AuthKey.p8"},
    {"projects", [](Server&) { return json(); },
     [](const Server& s, const json&, int n) {
         auto made = s.invoke("create_project", {{"name", "App " + std::to_string(n)}});
         if (made && (*made)["ok"].get<bool>())
             s.invoke("rename_project", {{"id", (*made)["value"]["id"]}, {"name", "Renamed " + std::to_string(n)}});
     },
     "project.json"},
    {"distribution", [](Server& s) { return json(project_of(s)); },
     [](const Server& s, const json& id, int n) {
         if (n % 2) {
             s.invoke("set_distribution", {{"projectId", id}, {"version", "1." + std::to_string(n)}, {"build", n + 1}});
         } else {
             json item = {{"key", "K" + std::to_string(n)}, {"description", "d"}};
             s.invoke("set_permissions", {{"projectId", id}, {"items", json::array({item})}});
         }
     },
     "distribution.json"},
    {"environment", [](Server& s) { return json(project_of(s)); },
     [](const Server& s, const json& id, int n) {
         s.invoke("set_env", {{"projectId", id}, {"key", "KEY_" + std::to_string(n)}, {"value", "v"}});
     },
     "env.json"},
    {"chat", [](Server& s) { return json(project_of(s)); },
     [](const Server& s, const json& id, int n) {
         json messages = json::array();
         for (int i = 0; i <= n % 200; ++i)
             messages.push_back({{"role", "user"}, {"text", std::string(500, 'x')}, {"n", i}});
         s.invoke("save_chat", {{"projectId", id}, {"messages", messages}});
     },
     "chat.json"},
};

bool exists_below(const stdfs::path& folder, const std::string& name)
{
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name)
            return true;
    return false;
}

} // namespace

// Each kind of stored write, sent in a burst from two clients, with the
// server killed at a random moment, again and again: whatever the moment,
// every stored JSON file parses afterwards, and the key file is whole.
TEST(KillNine, StoredFilesSurviveAKillAtAnyMoment)
{
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        TempDir home;
        const auto data = home / ".local/share/com.norvadyn.tallox";
        json context;
        {
            Server first(home.path());
            context = kind.setup(first);
        }
        int sent = 0;
        for (int round = 0; round < 8; ++round) {
            Server server(home.path());
            std::atomic<bool> stop{false};
            std::atomic<int> counter{sent};
            std::vector<std::thread> clients;
            for (int c = 0; c < 2; ++c)
                clients.emplace_back([&] {
                    while (!stop)
                        kind.send(server, context, counter++);
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(random)));
            server.kill();
            stop = true;
            for (auto& t : clients)
                t.join();
            sent = counter;

            for (const auto& [path, parses] : stored_json(data))
                EXPECT_TRUE(parses) << path << " after round " << round;
            if (auto key = fs::read_file(data / "AuthKey.p8")) {
                EXPECT_EQ(key->size(), 64u * 1024) << "round " << round;
                EXPECT_EQ(key->find_first_not_of(key->front()), std::string::npos) << "round " << round;
            }
        }
        EXPECT_TRUE(exists_below(data, kind.written)) << "no write landed";
    }
}

// Without a home folder there is no data folder: a write is refused with the
// message, and nothing lands in the folder the server was started from.
// A sync killed while it restores a project leaves nothing of that project,
// so the next sync restores it whole, and a backup made afterwards sends the
// restored code, never the template.
TEST(KillNine, ARestoreKilledHalfWayIsRestoredWholeByTheNextSync)
{
    TempDir home, work;
    testing_support::write_file(work / "src/workspace/TalloxApp/Mine.swift", "// mine\n");
    process::Options in_src;
    in_src.cwd = work / "src";
    auto zipped = process::run({"zip", "-qrX", (work / "backup.zip").string(), "workspace"}, in_src);
    ASSERT_TRUE(zipped && zipped->success());
    const json chat = {{{"role", "user"}, {"text", "hello"}}};
    testing_support::FakeCloud cloud(
        {{"tables",
          {{"projects", {{{"user_id", "user-1"}, {"id", "cloud-app"}, {"name", "Cloud App"}, {"bundle_id", ""}}}},
           {"chats", {{{"user_id", "user-1"}, {"project_id", "cloud-app"}, {"messages", chat}}}},
           {"project_env", {{{"user_id", "user-1"}, {"project_id", "cloud-app"}, {"vars", {{"KEY", "v"}}}}}}}},
         {"objects", {{"app-code/user-1/cloud-app.zip", (work / "backup.zip").string()}}}});
    const std::string standins = testing_support::standins_dir().string();
    {
        testing_support::ScopedEnv keychain("TALLOX_KEYCHAIN_DIR", (home / "keychain").string());
        testing_support::ScopedEnv path("PATH", standins + ":" + std::getenv("PATH"));
        ASSERT_TRUE(cloud::store_session(
            {testing_support::seeded_access, testing_support::seeded_refresh, 0, {"user-1", "ada@example.com", {}}}));
    }
    // The keychain tool holds the restore's first value for as long as the
    // hold file is there, so the server is killed in the middle of it. It
    // writes its pid first: a server killed outright leaves it running, and
    // the test ends it.
    const auto hold = work / "hold", reached = work / "reached";
    testing_support::write_file(hold, "");
    testing_support::write_file(work / "bin/security",
                                "#!/bin/sh\nif [ \"$1\" = add-generic-password ] && [ -e '" + hold.string()
                                    + "' ]; then echo $$ > '" + reached.string() + "'; exec sleep 600; fi\nexec '"
                                    + standins + "/security' \"$@\"\n",
                                0755);
    const std::vector<std::pair<std::string, std::string>> env = {
        {config::cloud_base_env, cloud.url()},
        {"PATH", (work / "bin").string() + ":" + standins + ":" + std::getenv("PATH")}};
    const auto projects = home / ".local/share/com.norvadyn.tallox/projects";
    {
        Server first(home.path(), {}, env);
        std::thread syncing([&] { (void)first.invoke("sync", json::object()); });
        const pid_t held = testing_support::wait_for_pid(reached.string());
        ASSERT_GT(held, 1) << "the keychain tool was never reached";
        first.kill();
        syncing.join();
        ::kill(held, SIGKILL);
        EXPECT_TRUE(testing_support::ends_eventually(held));
    }
    EXPECT_FALSE(stdfs::exists(projects / "cloud-app"));

    stdfs::remove(hold);
    Server second(home.path(), {}, env);
    EXPECT_EQ(second.value("sync", json::object()), (json{{"restored", 1}, {"pushed", 0}}));
    EXPECT_EQ(testing_support::read_file(projects / "cloud-app/workspace/TalloxApp/Mine.swift"), "// mine\n");
    EXPECT_EQ(testing_support::read_file(projects / "cloud-app/chat.json"), chat.dump());
    for (const auto& e : stdfs::directory_iterator(projects))
        EXPECT_EQ(e.path().filename(), "cloud-app") << "left behind: " << e.path();

    second.value("push_code", {{"projectId", "cloud-app"}});
    testing_support::write_file(work / "uploaded.zip", cloud.object("app-code/user-1/cloud-app.zip"));
    auto listed = process::run({"unzip", "-Z1", (work / "uploaded.zip").string()});
    ASSERT_TRUE(listed && listed->success());
    EXPECT_NE(listed->out.find("workspace/TalloxApp/Mine.swift\n"), std::string::npos) << listed->out;
}

TEST(DataFolder, NoHomeMeansNoDataFolderRatherThanTheWorkingDirectory)
{
    TempDir cwd;
    Server server("", cwd.path());
    auto answer = server.invoke("set_settings", {{"teamId", "T"}, {"bundlePrefix", "com.x"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"ok", false}, {"error", "Couldn't find the application data folder."}}));
    EXPECT_TRUE(stdfs::is_empty(cwd.path()));
}

TEST(DataFolder, TwoInstancesOnOneFolderLoseNoUpdateAndSweepNothingOfEachOther)
{
    TempDir home;
    const auto data = home / ".local/share/com.norvadyn.tallox";
    Server first(home.path());
    auto id = first.value("create_project", {{"name", "Shared"}})["id"].get<std::string>();
    const auto shots = data / "projects" / id / "workspace" / ".tallox-build" / "screenshots";
    stdfs::create_directories(shots);
    // A write the first instance has in progress, as a second one starts.
    const auto in_progress = data / ".settings.json.tmp-abcd1234";
    testing_support::write_file(in_progress, "half");
    Server second(home.path());
    EXPECT_TRUE(stdfs::exists(in_progress));

    constexpr int each = 100;
    auto writer = [&](const Server& server, const std::string& tag) {
        for (int i = 0; i < each; ++i) {
            auto n = tag + std::to_string(i);
            EXPECT_NO_THROW(server.value("set_env", {{"projectId", id}, {"key", "K" + n}, {"value", "v"}}));
            EXPECT_NO_THROW(
                server.value("save_caption", {{"projectId", id}, {"name", n + ".png"}, {"caption", "c" + n}}));
        }
    };
    std::thread a([&] { writer(first, "a"); });
    std::thread b([&] { writer(second, "b"); });
    a.join();
    b.join();
    EXPECT_EQ(first.value("get_env", {{"projectId", id}}).size(), size_t(2 * each));
    auto captions = json::parse(testing_support::read_file(shots / "captions.json"));
    EXPECT_EQ(captions.size(), size_t(2 * each));

    // Alone on the folder, a start sweeps what a killed process left.
    first.kill();
    second.kill();
    Server alone(home.path());
    EXPECT_FALSE(stdfs::exists(in_progress));
}

// Each live instance holds its share of the data folder however many others
// started before it, so a start never sweeps under a live one: not the
// first's quitting, nor any number of starts beside it, makes a newcomer
// think it is alone. The export leftovers in Downloads follow the same rule.
TEST(DataFolder, EveryLiveInstanceHoldsItsShareWhileOthersComeAndGo)
{
    TempDir home;
    const auto data = home / ".local/share/com.norvadyn.tallox";
    Server first(home.path());
    Server second(home.path());
    auto id = second.value("create_project", {{"name", "Shared"}})["id"].get<std::string>();
    const auto shots = data / "projects" / id / "workspace" / ".tallox-build" / "screenshots";
    stdfs::create_directories(shots);
    // Writes the second instance has in progress.
    const stdfs::path in_progress[] = {
        data / ".settings.json.tmp-abcd1234",
        data / "projects" / id / ".chat.json.tmp-abcd1234",
        home / "Downloads" / "shared-screenshots" / ".1.png.tmp-abcd1234",
    };
    for (const auto& file : in_progress)
        testing_support::write_file(file, "half");
    first.kill();

    std::atomic<bool> done = false;
    std::atomic<int> writes = 0;
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            auto n = std::to_string(i);
            EXPECT_NO_THROW(second.value("set_env", {{"projectId", id}, {"key", "K" + n}, {"value", "v"}}));
            EXPECT_NO_THROW(
                second.value("save_caption", {{"projectId", id}, {"name", n + ".png"}, {"caption", "c" + n}}));
            ++writes;
        }
    });
    for (int start = 0; start < 5; ++start) {
        Server third(home.path());
        for (const auto& file : in_progress)
            EXPECT_TRUE(stdfs::exists(file)) << file << " after start " << start;
    }
    done = true;
    writer.join();
    EXPECT_EQ(second.value("get_env", {{"projectId", id}}).size(), size_t(writes));

    // Alone on the folder, a start sweeps what the others left.
    second.kill();
    Server alone(home.path());
    for (const auto& file : in_progress)
        EXPECT_FALSE(stdfs::exists(file)) << file;
}
