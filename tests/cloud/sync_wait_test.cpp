// What waits for a running sync, and for how long: a cloud deletion answers
// without waiting for the sync (only for rows of its project in flight, and
// for those a bounded time), and a second sync waits a bounded time too.

#include "cloud_env.h"
#include "held_request.h"

#include "cloud/sync.h"
#include "platform/clocks.h"
#include "platform/http.h"

#include <atomic>
#include <chrono>
#include <future>

using namespace cloud_test;

namespace {

bool answered(const std::future<Result<json>>& answer)
{
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class SyncWaits : public CloudTest {
protected:
    ~SyncWaits() override { cloud::sync::set_sync_wait_hook_for_tests(nullptr); }

    std::filesystem::path project_dir(const std::string& id) const { return m_app.data_dir() / "projects" / id; }

    std::string create(const std::string& name)
    {
        auto p = call(m_app.app(), "create_project", {{"name", name}});
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? (*p)["id"].get<std::string>() : "";
    }

    // The fake, holding the `call`-th request of `route`.
    void serve_holding(json config, const HeldRequest& hold, const std::string& route, int call_number)
    {
        config["holds"] = json::array({hold.config(route, call_number)});
        serve(std::move(config));
        sign_in_seeded();
    }

    std::future<Result<json>> start(const std::string& command, json args = json::object())
    {
        return std::async(std::launch::async, [this, command, args] { return call(m_app.app(), command, args); });
    }

    // Nothing of the project here or in the cloud's tables.
    void expect_gone(const std::string& id)
    {
        EXPECT_FALSE(std::filesystem::exists(project_dir(id)));
        for (const auto& [table, key] : std::vector<std::pair<std::string, std::string>>{
                 {"projects", "id"}, {"chats", "project_id"}, {"project_env", "project_id"}})
            for (const auto& r : fake().rows(table))
                EXPECT_NE(r[key], id) << table;
    }
};

json project_row(const std::string& id)
{
    return {{"user_id", "user-1"}, {"id", id}, {"name", "App"}, {"bundle_id", "com.x." + id}};
}

} // namespace

// The page deletes a project here, then from the cloud, while a sync is held
// at a request that carries nothing of it: the cloud deletion answers done
// without waiting for the sync, and neither that sync nor the next brings
// anything of the project back.
TEST_F(SyncWaits, ACloudDeletionAnswersWithoutWaitingForTheSync)
{
    // Reading the chats, restoring another project's code, reading the
    // settings after the restores.
    for (const char* route : {"select:chats", "object:get", "select:user_settings"}) {
        SCOPED_TRACE(route);
        // Declared first, so the hold is let go before they are waited for.
        std::future<Result<json>> running, deleting;
        HeldRequest hold;
        auto doomed = create("Doomed");
        auto kept = create("Kept");
        ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", doomed}, {"messages", {"bye"}}}));
        ASSERT_TRUE(call(m_app.app(), "set_env", {{"projectId", doomed}, {"key", "KEY"}, {"value", "v"}}));
        // As an earlier sync left the cloud, and one project made elsewhere.
        serve_holding(
            {{"tables",
              {{"projects", {project_row(doomed), project_row(kept), project_row("c-elsewhere")}},
               {"chats", {{{"user_id", "user-1"}, {"project_id", doomed}, {"messages", {"bye"}}}}},
               {"project_env", {{{"user_id", "user-1"}, {"project_id", doomed}, {"vars", {{"KEY", "v"}}}}}}}}},
            hold, route, 1);

        running = start("sync");
        ASSERT_TRUE(within_a_minute([&] { return hold.held(); }, "the sync to be held"));
        ASSERT_EQ(call(m_app.app(), "delete_project", {{"id", doomed}}), json(nullptr));
        deleting = start("delete_cloud_project", {{"projectId", doomed}});
        ASSERT_TRUE(within_a_minute([&] { return answered(deleting); }, "the cloud deletion to answer"));
        EXPECT_FALSE(answered(running));
        EXPECT_EQ(deleting.get(), json(nullptr));

        hold.release();
        auto synced = running.get();
        EXPECT_TRUE(synced) << synced.error();
        expect_gone(doomed);
        auto next = call(m_app.app(), "sync");
        EXPECT_TRUE(next) << next.error();
        expect_gone(doomed);
        bool kept_there = false;
        for (const auto& r : fake().rows("projects"))
            kept_there = kept_there || r["id"] == kept;
        EXPECT_TRUE(kept_there);

        std::filesystem::remove_all(m_app.data_dir() / "projects");
    }
}

// Rows of the project already in flight when the deletion begins are waited
// for about one web request's limit, on the clock; past it the deletion
// answers that a sync is running, having deleted nothing. Once the sync has
// ended, the deletion goes through and holds.
TEST_F(SyncWaits, ACloudDeletionWaitsForRowsInFlightAtMostItsBound)
{
    std::atomic<bool> waiting = false;
    cloud::sync::set_sync_wait_hook_for_tests([&] { waiting = true; });
    auto doomed = create("Doomed");
    auto kept = create("Kept");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", doomed}, {"messages", {"bye"}}}));
    std::future<Result<json>> running, deleting;
    HeldRequest hold;
    serve_holding(json::object(), hold, "upsert:projects", 1);

    running = start("sync");
    ASSERT_TRUE(within_a_minute([&] { return hold.held(); }, "the push to be held"));
    ASSERT_EQ(call(m_app.app(), "delete_project", {{"id", doomed}}), json(nullptr));
    {
        clocks::ManualClock clock(clocks::ManualClock::Sleeps::Block, std::chrono::system_clock::now());
        deleting = start("delete_cloud_project", {{"projectId", doomed}});
        ASSERT_TRUE(clock.wait_for_sleeps(1)) << "the deletion did not wait on the clock";
        EXPECT_TRUE(waiting);
        EXPECT_FALSE(answered(deleting));
        clock.advance(http::ordinary_limit + std::chrono::seconds(1));
        ASSERT_TRUE(within_a_minute([&] { return answered(deleting); }, "the cloud deletion to answer"));
        auto answer = deleting.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
                  "Couldn't delete the project from the cloud while a sync is running. Try again once it ends.");
    }
    EXPECT_FALSE(answered(running));
    for (const auto& route : fake().routes())
        EXPECT_FALSE(route.starts_with("delete:")) << route;

    hold.release();
    auto synced = running.get();
    EXPECT_TRUE(synced) << synced.error();
    EXPECT_EQ(call(m_app.app(), "delete_cloud_project", {{"projectId", doomed}}), json(nullptr));
    expect_gone(doomed);
    auto next = call(m_app.app(), "sync");
    EXPECT_TRUE(next) << next.error();
    expect_gone(doomed);
    EXPECT_EQ(fake().rows("projects").size(), 1u);
    EXPECT_EQ(fake().rows("projects")[0]["id"], kept);
}

// A second sync waits for the running one at most as long as a sync may
// take, counted on the clock, and then says why it did nothing.
TEST_F(SyncWaits, ASecondSyncWaitsForTheFirstAtMostASyncsBound)
{
    std::future<Result<json>> first, second;
    HeldRequest hold;
    serve_holding({{"tables", {{"projects", {project_row("c-one")}}}}}, hold, "select:projects", 1);
    first = start("sync");
    ASSERT_TRUE(within_a_minute([&] { return hold.held(); }, "the first sync to be held"));
    {
        clocks::ManualClock clock(clocks::ManualClock::Sleeps::Block, std::chrono::system_clock::now());
        second = start("sync");
        ASSERT_TRUE(clock.wait_for_sleeps(1)) << "the second sync did not wait on the clock";
        EXPECT_FALSE(answered(second));
        clock.advance(cloud::sync::Paging{}.time_limit + std::chrono::seconds(1));
        ASSERT_TRUE(within_a_minute([&] { return answered(second); }, "the second sync to answer"));
        auto answer = second.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Couldn't sync: another sync is still running on this Mac. Try again once it ends.");
    }
    EXPECT_FALSE(answered(first));
    hold.release();
    auto synced = first.get();
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced->dump(), R"({"restored":1,"pushed":0})");
    // The turn went with the first: the next sync runs at once.
    auto next = call(m_app.app(), "sync");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->dump(), R"({"restored":0,"pushed":1})");
}
