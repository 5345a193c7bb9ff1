// A sync's memory follows its largest project, not the account: the shipped
// loopback shell restores, then pushes, an account of many chats of small
// messages (each costs several times its text once read), and its peak stays
// within a small multiple of the largest chat above where it started.

#include "cloud/session.h"
#include "fake_cloud.h"
#include "headless_fixture.h"

#include <gtest/gtest.h>

using headless_test::Headless;
using testing_support::FakeCloud;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// A chat of `count` messages of about 40 bytes each, as the page saves them.
json small_messages(size_t count, const std::string& id)
{
    json messages = json::array();
    for (size_t i = 0; i < count; ++i)
        messages.push_back({{"role", i % 2 ? "agent" : "user"}, {"text", id + "-" + std::to_string(i)}});
    return messages;
}

} // namespace

TEST(SyncMemory, APeakWithinAFewOfTheLargestChatWhateverTheAccountHolds)
{
    constexpr size_t projects = 16;
    constexpr size_t messages = 25'000; // about 1 MiB of text a chat
    json rows = json::array(), chats = json::array();
    size_t largest = 0;
    for (size_t i = 0; i < projects; ++i) {
        std::string id = "cloud-" + std::to_string(100 + i);
        rows.push_back({{"user_id", "user-1"}, {"id", id}, {"name", "App " + id}, {"bundle_id", "com.x." + id}});
        json chat = small_messages(messages, id);
        largest = std::max(largest, chat.dump().size());
        chats.push_back({{"user_id", "user-1"}, {"project_id", id}, {"messages", std::move(chat)}});
    }
    FakeCloud cloud(json{{"tables", {{"projects", rows}, {"chats", chats}}}});
    rows = chats = json();
    TempDir keychain;
    {
        ScopedEnv dir("TALLOX_KEYCHAIN_DIR", keychain.path().string());
        ScopedEnv path("PATH", testing_support::standins_dir().string() + ":" + std::getenv("PATH"));
        cloud::Session session{
            testing_support::seeded_access, testing_support::seeded_refresh, 0, {"user-1", "ada@example.com", {}}};
        ASSERT_TRUE(cloud::store_session(session));
    }
    Headless h({}, {{config::cloud_base_env, cloud.url()}, {"TALLOX_KEYCHAIN_DIR", keychain.path().string()}});
    ASSERT_NE(h.port, 0) << h.first_line;
    json mine = h.invoke("create_project", {{"name", "Made here"}});
    ASSERT_EQ(mine["ok"], true) << mine.dump();
    const std::string mine_id = mine["value"]["id"];
    ASSERT_EQ(h.invoke("save_chat", {{"projectId", mine_id}, {"messages", {"made here"}}})["ok"], true);
    // The web client's first use sets up what it keeps for good.
    ASSERT_TRUE(h.invoke("forum_list", json::object()).contains("ok"));

    // First every project is restored; the next sync pushes them all.
    for (const char* what : {"restoring", "pushing"}) {
        SCOPED_TRACE(what);
        const size_t before = headless_test::resident_memory(h.pid());
        ASSERT_TRUE(headless_test::reset_peak_memory(h.pid()));
        json answer = h.invoke("sync", json::object());
        ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 300);
        EXPECT_EQ(answer["value"]["pushed"], std::string(what) == "restoring" ? 1 : projects + 1);
        if (headless_test::memory_is_measured) {
            EXPECT_LT(headless_test::peak_memory(h.pid()), before + 12 * largest) << "before: " << before;
            // What it let go of went back once it ended.
            EXPECT_LT(headless_test::resident_memory(h.pid()), before + 2 * largest) << "before: " << before;
        }
    }
    EXPECT_EQ(cloud.rows("chats").size(), projects + 1);
    EXPECT_TRUE(h.ends_on_sigterm(std::chrono::seconds(60))) << h.errors();
}
