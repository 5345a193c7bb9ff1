// Two loopback shells on one data folder, as the window and the headless
// server may be: a deletion made in one holds against the other's sync, and
// their syncs never run at once.

#include "cloud/session.h"
#include "config/app_config.h"
#include "fake_cloud.h"
#include "headless_fixture.h"
#include "held_request.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

using headless_test::Headless;
using testing_support::FakeCloud;
using testing_support::HeldRequest;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::within_a_minute;
namespace stdfs = std::filesystem;

namespace {

// A session of `user` with the fake's tokens for it, stored in the
// keychain folder a shell is given.
void store_session_for(const stdfs::path& keychain, const std::string& user, const std::string& access,
                       const std::string& refresh)
{
    ScopedEnv keychain_dir("TALLOX_KEYCHAIN_DIR", keychain.string());
    ScopedEnv path("PATH", testing_support::standins_dir().string() + ":" + std::getenv("PATH"));
    cloud::Session session{access, refresh, 0, {user, user + "@example.com", {}}};
    ASSERT_TRUE(cloud::store_session(session));
}

bool has_answered(const std::future<json>& answer)
{
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Whether the process has `file` open.
bool has_open(pid_t pid, const stdfs::path& file)
{
    std::error_code ec;
    for (stdfs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ignored;
        if (stdfs::read_symlink(it->path(), ignored) == file)
            return true;
    }
    return false;
}

// One data folder, and the environment that puts a shell on it, its
// keychain in `keychain` and its cloud at the fake.
struct SharedFolder {
    TempDir root;
    stdfs::path data() const { return root / config::identifier; }
    stdfs::path project(const std::string& id) const { return data() / "projects" / id; }
    std::vector<std::pair<std::string, std::string>> env(const FakeCloud& cloud, const stdfs::path& keychain) const
    {
        return {{"XDG_DATA_HOME", root.path().string()},
                {"TALLOX_KEYCHAIN_DIR", keychain.string()},
                {config::cloud_base_env, cloud.url()}};
    }
};

json value_of(const json& envelope)
{
    EXPECT_EQ(envelope.value("ok", false), true) << envelope.dump();
    return envelope.value("value", json());
}

json cloud_row(const std::string& id)
{
    return {{"user_id", "user-1"}, {"id", id}, {"name", "App"}, {"bundle_id", "com.x." + id}};
}

} // namespace

// The page's deletion in one shell (here, then in the cloud) while the
// other's sync has read the projects table but not yet restored anything:
// that sync does not bring the project back, nor does any later one.
TEST(SyncProcesses, ADeletionInOneIsNotUndoneByTheOthersSync)
{
    SharedFolder folder;
    TempDir keychain;
    store_session_for(keychain.path(), "user-1", testing_support::seeded_access, testing_support::seeded_refresh);
    std::future<json> syncing;
    HeldRequest hold;
    // The projects are made first, to know their ids.
    std::string doomed, kept;
    {
        FakeCloud unused(json::object());
        Headless maker("", folder.env(unused, keychain.path()));
        doomed = value_of(maker.invoke("create_project", {{"name", "Doomed"}}))["id"].get<std::string>();
        kept = value_of(maker.invoke("create_project", {{"name", "Kept"}}))["id"].get<std::string>();
        value_of(maker.invoke("save_chat", {{"projectId", doomed}, {"messages", {"bye"}}}));
    }
    // The cloud as an earlier sync left it. Each page of projects is read
    // on from the one before; the second, which finds the end, is held: the
    // first already brought every row.
    FakeCloud cloud_fake({{"tables",
                           {{"projects", {cloud_row(doomed), cloud_row(kept)}},
                            {"chats", {{{"user_id", "user-1"}, {"project_id", doomed}, {"messages", {"bye"}}}}}}},
                          {"holds", {hold.config("select:projects", 2)}}});
    const FakeCloud* cloud = &cloud_fake;
    Headless deleter("", folder.env(*cloud, keychain.path()));
    Headless syncer("", folder.env(*cloud, keychain.path()));

    syncing = std::async(std::launch::async, [&] { return syncer.invoke("sync", json::object()); });
    ASSERT_TRUE(within_a_minute([&] { return hold.held(); }, "the sync to be held"));
    EXPECT_EQ(value_of(deleter.invoke("delete_project", {{"id", doomed}})), json(nullptr));
    EXPECT_EQ(value_of(deleter.invoke("delete_cloud_project", {{"projectId", doomed}})), json(nullptr));
    EXPECT_FALSE(has_answered(syncing));
    hold.release();
    EXPECT_EQ(value_of(syncing.get()), (json{{"restored", 0}, {"pushed", 1}}));

    auto nothing_of_it = [&] {
        EXPECT_FALSE(stdfs::exists(folder.project(doomed)));
        for (const auto& [table, key] : std::vector<std::pair<std::string, std::string>>{
                 {"projects", "id"}, {"chats", "project_id"}, {"project_env", "project_id"}})
            for (const auto& r : cloud->rows(table))
                EXPECT_NE(r[key], doomed) << table;
    };
    nothing_of_it();
    for (const Headless* next : {&syncer, &deleter}) {
        value_of(next->invoke("sync", json::object()));
        nothing_of_it();
    }
    EXPECT_TRUE(stdfs::exists(folder.project(kept)));
}

// A sync asked of the second shell while the first's is held waits for it,
// sending nothing, and runs once the first has ended.
TEST(SyncProcesses, TwoSyncsDoNotOverlap)
{
    SharedFolder folder;
    TempDir first_keychain, second_keychain;
    // Each shell signs in as a user of its own, so the fake's log tells
    // whose sync sent each request; the data folder is the same.
    store_session_for(first_keychain.path(), "user-1", "at-first-0123456789", "rt-first-0123456789");
    store_session_for(second_keychain.path(), "user-2", "at-second-0123456789", "rt-second-0123456789");
    std::future<json> first_sync, second_sync;
    HeldRequest hold;
    FakeCloud cloud(
        {{"users",
          {{"user-1", {{"email", "user-1@example.com"}, {"user_metadata", json::object()}}},
           {"user-2", {{"email", "user-2@example.com"}, {"user_metadata", json::object()}}}}},
         {"sessions",
          {{{"user", "user-1"}, {"access_token", "at-first-0123456789"}, {"refresh_token", "rt-first-0123456789"}},
           {{"user", "user-2"}, {"access_token", "at-second-0123456789"}, {"refresh_token", "rt-second-0123456789"}}}},
         {"holds", {hold.config("select:projects", 1)}}});
    Headless first("", folder.env(cloud, first_keychain.path()));
    Headless second("", folder.env(cloud, second_keychain.path()));
    value_of(first.invoke("create_project", {{"name", "Shared"}}));

    first_sync = std::async(std::launch::async, [&] { return first.invoke("sync", json::object()); });
    ASSERT_TRUE(within_a_minute([&] { return hold.held(); }, "the first sync to be held"));
    second_sync = std::async(std::launch::async, [&] { return second.invoke("sync", json::object()); });
    // Waiting for its turn, the second holds the data folder's sync lock
    // file open; had it not waited, it would have run to its end.
    ASSERT_TRUE(within_a_minute(
        [&] { return has_answered(second_sync) || has_open(second.pid(), folder.data() / ".tallox-sync.lock"); },
        "the second sync to wait or answer"));
    ASSERT_FALSE(has_answered(second_sync))
        << "the second sync ran while the first was held: " << second_sync.get().dump();
    hold.release();
    EXPECT_EQ(value_of(first_sync.get()), (json{{"restored", 0}, {"pushed", 1}}));
    EXPECT_EQ(value_of(second_sync.get()), (json{{"restored", 0}, {"pushed", 1}}));

    // Every request of the first sync came before any of the second's.
    auto requests = cloud.requests();
    size_t last_first = 0, first_second = requests.size(), firsts = 0, seconds = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i]["user"] == "user-1") {
            last_first = i;
            ++firsts;
        } else if (requests[i]["user"] == "user-2") {
            first_second = std::min(first_second, i);
            ++seconds;
        }
    }
    EXPECT_GT(firsts, 0u);
    EXPECT_GT(seconds, 0u);
    EXPECT_LT(last_first, first_second) << cloud.log_text();
}
