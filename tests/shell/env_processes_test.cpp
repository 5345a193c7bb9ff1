// A project's environment values when two processes share the data folder,
// and when the process changing them is killed with its keychain run: the
// list in env.json and the keychain always end in a state the answers
// describe, at the latest at the next read of the values.

#include "cloud/session.h"
#include "config/app_config.h"
#include "fake_cloud.h"
#include "headless_fixture.h"
#include "platform/fs.h"
#include "process_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using headless_test::Headless;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace env_processes {

namespace stdfs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// One data folder and one keychain that servers started with `env()` share;
// `held(...)` adds the stand-in's switches that hold one command's runs.
class SharedFolder {
public:
    Env env(Env more = {}) const
    {
        Env out = {{"HOME", m_home.path().string()}, {"TALLOX_KEYCHAIN_DIR", keychain_dir().string()}};
        for (auto& pair : more)
            out.push_back(std::move(pair));
        return out;
    }
    // The stand-in's runs of `command` wait at `switch_name`'s point.
    Env held(const std::string& switch_name, const std::string& command, Env more = {}) const
    {
        more.emplace_back(switch_name, command);
        more.emplace_back("TALLOX_SECURITY_HOLD_DIR", m_holds.path().string());
        return env(std::move(more));
    }

    stdfs::path keychain_dir() const { return m_home / "keychain"; }
    stdfs::path project_dir(const std::string& id) const
    {
        return m_home / ".local/share" / config::identifier / "projects" / id;
    }
    // The pid of the held run, once one is held; -1 when none ever is.
    pid_t held_run() const { return testing_support::wait_for_pid((m_holds / "held").string()); }
    void release() const { testing_support::write_file(m_holds / "release", ""); }

    // The project's values as the keychain file holds them, key -> value.
    std::map<std::string, std::string> keychain_of(const std::string& id) const
    {
        std::map<std::string, std::string> out;
        const auto file = keychain_dir() / "generic-passwords.json";
        if (!stdfs::exists(file))
            return out;
        for (const auto& item : json::parse(testing_support::read_file(file))) {
            const auto account = item.at("account").get<std::string>();
            if (item.at("service") == "com.norvadyn.tallox.env" && account.starts_with(id + "/"))
                out[account.substr(id.size() + 1)] = item.at("password").get<std::string>();
        }
        return out;
    }
    // The names env.json lists.
    std::vector<std::string> listed(const std::string& id) const
    {
        const auto file = project_dir(id) / "env.json";
        if (!stdfs::exists(file))
            return {};
        return json::parse(testing_support::read_file(file)).get<std::vector<std::string>>();
    }

private:
    TempDir m_home;
    TempDir m_holds;
};

// Whether the process has the file open (a waiter for its lock has).
bool has_open(pid_t pid, const stdfs::path& file)
{
    std::error_code ec;
    const auto wanted = stdfs::weakly_canonical(file, ec);
    for (auto it = stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::error_code gone;
        if (stdfs::read_symlink(it->path(), gone) == wanted)
            return true;
    }
    return false;
}

// Waits, at most a minute, until `done` answers true.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 6000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

json ok(const Headless& h, const std::string& cmd, const json& args)
{
    json answer = h.invoke(cmd, args);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    return answer["value"];
}

} // namespace env_processes

using namespace env_processes;

// A set and a delete of one key, each in a process of its own on one data
// folder, the first held in the keychain before its work while the second
// is sent: both answer, and the key ends listed with the set's value or
// unlisted with no value left, never one without the other.
TEST(EnvAcrossProcesses, ASetAndADeleteOfOneKeyEndAsTheirAnswersSay)
{
    struct Case {
        const char* held; // the first command's keychain run
        std::string first, second;
    };
    const Case cases[] = {
        {"delete-generic-password", "delete_env", "set_env"},
        {"add-generic-password", "set_env", "delete_env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " first");
        SharedFolder folder;
        Headless holding({}, folder.held("TALLOX_SECURITY_HOLD_BEFORE", c.held));
        Headless other({}, folder.env());
        ASSERT_NE(holding.port, 0) << holding.first_line;
        ASSERT_NE(other.port, 0) << other.first_line;
        const std::string id = ok(other, "create_project", {{"name", "Shared"}})["id"];
        ok(other, "set_env", {{"projectId", id}, {"key", "K"}, {"value", "old"}});
        auto args = [&](const std::string& name) {
            return name == "set_env" ? json{{"projectId", id}, {"key", "K"}, {"value", "new"}}
                                     : json{{"projectId", id}, {"key", "K"}};
        };

        auto first = std::async(std::launch::async, [&] { return holding.invoke(c.first, args(c.first)); });
        ASSERT_GT(folder.held_run(), 1) << "the first command's keychain run was never held";
        auto second = std::async(std::launch::async, [&] { return other.invoke(c.second, args(c.second)); });
        // The second waits for the project's values, or has run whole.
        ASSERT_TRUE(eventually([&] {
            return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                || has_open(other.pid(), folder.project_dir(id) / ".env-values.lock");
        }));
        folder.release();
        EXPECT_EQ(first.get(), (json{{"ok", true}, {"value", nullptr}}));
        EXPECT_EQ(second.get(), (json{{"ok", true}, {"value", nullptr}}));

        const auto values = folder.keychain_of(id);
        if (folder.listed(id).empty()) {
            EXPECT_TRUE(values.empty()) << "a secret left unlisted";
            EXPECT_EQ(ok(other, "get_env", {{"projectId", id}}), json::array());
        } else {
            EXPECT_EQ(folder.listed(id), std::vector<std::string>{"K"});
            EXPECT_EQ(values, (std::map<std::string, std::string>{{"K", "new"}}));
            EXPECT_EQ(ok(holding, "get_env", {{"projectId", id}}), json::parse(R"([{"key":"K","value":"new"}])"));
        }
    }
}

// The server is killed with its keychain run while the run is held before
// or after its work: after a restart the first read of the values finds the
// list and the keychain agreeing (an add whole or gone, a removal finished),
// and a sync sends exactly those values.
TEST(EnvAcrossProcesses, AKillDuringAKeychainRunLeavesNothingThatBreaksTheNextStart)
{
    struct Case {
        const char* what;
        const char* point; // the stand-in's hold switch
        const char* held;  // the command it holds
        std::string name;  // set_env sets NEW to "new"; delete_env deletes OLD
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {"a new key, before the keychain stored it",
         "TALLOX_SECURITY_HOLD_BEFORE",
         "add-generic-password",
         "set_env",
         {{"OLD", "old"}}},
        {"a new key, after the keychain stored it",
         "TALLOX_SECURITY_HOLD",
         "add-generic-password",
         "set_env",
         {{"OLD", "old"}, {"NEW", "new"}}},
        {"a removal, before the keychain did it",
         "TALLOX_SECURITY_HOLD_BEFORE",
         "delete-generic-password",
         "delete_env",
         {}},
        {"a removal, after the keychain did it", "TALLOX_SECURITY_HOLD", "delete-generic-password", "delete_env", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder folder;
        testing_support::FakeCloud cloud(json::object());
        const Env cloud_env = {{config::cloud_base_env, cloud.url()}};
        {
            ScopedEnv keychain("TALLOX_KEYCHAIN_DIR", folder.keychain_dir().string());
            ScopedEnv path("PATH", testing_support::standins_dir().string() + ":" + std::getenv("PATH"));
            ASSERT_TRUE(cloud::store_session({testing_support::seeded_access,
                                              testing_support::seeded_refresh,
                                              0,
                                              {"user-1", "ada@example.com", {}}}));
        }
        std::string id;
        {
            Headless setup({}, folder.env(cloud_env));
            id = ok(setup, "create_project", {{"name", "Killed"}})["id"];
            ok(setup, "set_env", {{"projectId", id}, {"key", "OLD"}, {"value", "old"}});
        }
        const json args = c.name == "set_env" ? json{{"projectId", id}, {"key", "NEW"}, {"value", "new"}}
                                              : json{{"projectId", id}, {"key", "OLD"}};
        {
            Headless killed({}, folder.held(c.point, c.held, cloud_env));
            std::thread asking([&] { (void)killed.invoke(c.name, args); });
            const pid_t run = folder.held_run();
            ::kill(killed.pid(), SIGKILL);
            killed.stop();
            asking.join();
            ASSERT_GT(run, 1) << "the keychain run was never held";
            ::kill(run, SIGKILL);
            EXPECT_TRUE(testing_support::ends_eventually(run));
        }

        Headless next({}, folder.env(cloud_env));
        const json read = ok(next, "get_env", {{"projectId", id}});
        std::map<std::string, std::string> listed;
        for (const auto& var : read)
            listed[var.at("key")] = var.at("value");
        EXPECT_EQ(listed, c.after) << read.dump();
        EXPECT_EQ(folder.keychain_of(id), listed) << "the list and the keychain disagree";
        EXPECT_FALSE(stdfs::exists(folder.project_dir(id) / ".env-change.json"));

        ok(next, "sync", json::object());
        std::optional<std::map<std::string, std::string>> sent;
        for (const auto& row : cloud.rows("project_env"))
            if (row.at("project_id") == id)
                sent = row.at("vars").get<std::map<std::string, std::string>>();
        EXPECT_EQ(sent, listed) << "the values the sync sent";
    }
}
