#include "cloud_env.h"

#include "agent/env.h"
#include "cloud/sync.h"
#include "core/core_texts.h"
#include "core/project.h"
#include "core/settings.h"
#include "platform/clocks.h"
#include "platform/http.h"
#include "platform/keychain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace cloud_test;

namespace {

class Sync : public CloudTest {
protected:
    std::filesystem::path project_dir(const std::string& id) const { return m_app.data_dir() / "projects" / id; }

    std::string create(const std::string& name)
    {
        auto p = call(m_app.app(), "create_project", {{"name", name}});
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? (*p)["id"].get<std::string>() : "";
    }

    Result<json> sync() { return call(m_app.app(), "sync"); }

    // The routes after the reads of the three tables.
    std::vector<std::string> pushes() const
    {
        auto routes = m_fake->routes();
        std::erase_if(routes, [](const std::string& r) {
            return r == "select:projects" || r == "select:chats" || r == "select:project_env";
        });
        return routes;
    }
};

json row(const std::string& id, const json& name = "App")
{
    return {{"user_id", "user-1"}, {"id", id}, {"name", name}, {"bundle_id", "com.x." + id}};
}

} // namespace

TEST_F(Sync, EmptyOnBothSidesPushesOnlyTheSettings)
{
    serve();
    sign_in_seeded();
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->dump(), R"({"restored":0,"pushed":0})");
    EXPECT_EQ(fake().routes(),
              (std::vector<std::string>{"select:projects", "select:user_settings", "upsert:user_settings"}));
    for (const auto& r : fake().requests()) {
        EXPECT_EQ(r["apikey"], "ok");
        EXPECT_EQ(r["auth"], "ok");
    }
}

TEST_F(Sync, SignedOutSyncsNothing)
{
    serve();
    EXPECT_EQ(sync().error(), "Sign in to sync.");
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(Sync, PullsWhatIsMissingAndPushesEverything)
{
    serve({{"tables",
            {{"projects",
              {row("cloud-one", "Cloud One"), row(""), row("../x"), row("A"), json{{"user_id", "user-1"}, {"id", 5}},
               json{{"user_id", "user-1"}, {"name", "no id"}}, row("cloud-two", "")}},
             {"chats",
              {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"messages", {{{"role", "user"}, {"text", "hi"}}}}},
               {{"user_id", "user-1"}, {"project_id", "cloud-two"}, {"messages", nullptr}}}},
             {"project_env",
              {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"vars", {{"B_KEY", "b"}, {"A_KEY", 42}}}}}}}}});
    sign_in_seeded();
    auto local = create("Local App");
    create("Other App");
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->dump(), R"({"restored":2,"pushed":2})");

    // Bad ids are skipped and never reach the disk.
    auto entries = std::vector<std::string>();
    for (const auto& e : std::filesystem::directory_iterator(m_app.data_dir() / "projects"))
        entries.push_back(e.path().filename());
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(m_app.data_dir() / "x"));

    auto one = project::from_json_text(read_file(project_dir("cloud-one") / "project.json"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->name, "Cloud One");
    EXPECT_EQ(one->bundle_id, "com.x.cloud-one");
    auto two = project::from_json_text(read_file(project_dir("cloud-two") / "project.json"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->name, "Untitled");
    EXPECT_EQ(read_file(project_dir("cloud-one") / "chat.json"), R"([{"role":"user","text":"hi"}])");
    EXPECT_EQ(read_file(project_dir("cloud-two") / "chat.json"), "null");
    auto vars = env::list_vars(project_dir("cloud-one"), "cloud-one").value();
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].key, "A_KEY"); // ascending names
    EXPECT_EQ(vars[0].value, "");    // a number gives empty text
    EXPECT_EQ(vars[1].value, "b");

    // Only the two that were here are pushed, and with no chat or values yet
    // they send none.
    EXPECT_EQ(pushes(),
              (std::vector<std::string>{"object:get", "object:get", "select:user_settings", "upsert:projects",
                                        "upsert:user_settings"}));
    auto chats = fake().rows("chats");
    ASSERT_EQ(chats.size(), 2u);
    for (const auto& c : chats)
        EXPECT_NE(c["project_id"], local);
    auto projects = fake().rows("projects");
    EXPECT_EQ(projects.size(), 9u); // the five bad rows stay as they were, beside the four pushed
}

TEST_F(Sync, AProjectPresentHereIsNeverPulledAndOverwritesTheCloud)
{
    serve();
    sign_in_seeded();
    auto id = create("Mine");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", id}, {"messages", {"local"}}}));
    ASSERT_TRUE(sync());
    serve({{"tables",
            {{"projects", {row(id, "Renamed elsewhere")}},
             {"chats", {{{"user_id", "user-1"}, {"project_id", id}, {"messages", {"cloud"}}}}}}}});
    sign_in_seeded();
    auto summary = sync();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->dump(), R"({"restored":0,"pushed":1})");
    EXPECT_EQ(fake().rows("projects")[0]["name"], "Mine");
    EXPECT_EQ(fake().rows("chats")[0]["messages"], json({"local"}));
}

TEST_F(Sync, SettingsArePulledOnlyWhenEmptyHereAndKeepALocalDeviceTeam)
{
    const json cloud_settings = {{"team_id", "TEAM"},
                                 {"bundle_prefix", "com.cloud"},
                                 {"api_key_id", "K"},
                                 {"api_issuer_id", "ISS"},
                                 {"device_team_id", "DEV"}};
    serve({{"tables", {{"user_settings", {{{"user_id", "user-1"}, {"data", cloud_settings}}}}}}});
    sign_in_seeded();
    // Only the device team set: that alone counts as empty, and it stays.
    ASSERT_TRUE(settings::set_device_team(m_app.app(), "LOCALDEV"));
    ASSERT_TRUE(sync());
    EXPECT_EQ(settings::read(m_app.app()).value().team_id, "TEAM");
    EXPECT_EQ(settings::read(m_app.app()).value().device_team_id, "LOCALDEV");
    json merged = cloud_settings;
    merged["device_team_id"] = "LOCALDEV";
    EXPECT_EQ(fake().rows("user_settings")[0]["data"], merged);

    ASSERT_TRUE(settings::set_settings(m_app.app(), "MINE", "com.mine"));
    ASSERT_TRUE(sync());
    EXPECT_EQ(settings::read(m_app.app()).value().team_id, "MINE");
    EXPECT_EQ(fake().rows("user_settings")[0]["data"]["team_id"], "MINE");
}

TEST_F(Sync, AFailedRequestStopsTheSyncWithItsMessage)
{
    struct Case {
        std::string route;
        json answer;
        std::string message;
        size_t requests;
    };
    const Case cases[] = {
        // A refused token is renewed once, and the request tried again.
        {"select:projects",
         {{"status", 401}, {"raw", "{\"message\":\"JWT expired\"}"}},
         "Couldn't sync: the cloud's projects could not be read (401: JWT expired).",
         3},
        {"select:projects",
         {{"raw", "<html>"}},
         "Couldn't sync: the cloud's projects could not be read (parse error at line 1",
         1},
        {"upsert:chats", {{"status", 500}, {"raw", "down"}}, "500: down", 4},
        {"upsert:user_settings", {{"status", 409}, {"raw", "conflict"}}, "409: conflict", 5},
    };
    serve();
    auto local = create("Local");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", local}, {"messages", {"hi"}}}));
    for (const auto& c : cases) {
        serve({{"scripts", {{c.route, {c.answer}}}}});
        sign_in_seeded();
        auto result = sync();
        ASSERT_FALSE(result) << c.route;
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        EXPECT_EQ(fake().requests().size(), c.requests) << c.route;
    }
}

TEST_F(Sync, ADroppedConnectionIsTheClientsErrorText)
{
    serve({{"scripts", {{"select:projects", {{{"drop", true}}}}}}});
    sign_in_seeded();
    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(result.error().find("at-seed"), std::string::npos);
}

TEST_F(Sync, AFolderThatWasHereBeforeIsNeverOverwrittenOrRemoved)
{
    const json cloud_chat = {{{"role", "user"}, {"text", "keep me"}}};
    write_file(m_dir / "refused.zip", "not an archive");
    serve({{"tables",
            {{"projects", {row("cloud-one")}},
             {"chats", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"messages", cloud_chat}}}}}},
           {"objects", {{"app-code/user-1/cloud-one.zip", (m_dir / "refused.zip").string()}}}});
    sign_in_seeded();
    // The user's own folder of that name, whose manifest no longer reads.
    write_file(project_dir("cloud-one") / "project.json", "{damaged");
    write_file(project_dir("cloud-one") / "workspace" / "TalloxApp" / "Mine.swift", "// mine\n");
    std::filesystem::create_directories(project_dir("cloud-one") / "chat.json");
    for (int run = 0; run < 2; ++run) {
        auto summary = sync();
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error(), "Couldn't restore “App”: a folder of that name is already here.");
    }
    EXPECT_EQ(read_file(project_dir("cloud-one") / "project.json"), "{damaged");
    EXPECT_EQ(read_file(project_dir("cloud-one") / "workspace" / "TalloxApp" / "Mine.swift"), "// mine\n");
    EXPECT_FALSE(std::filesystem::exists(project_dir("cloud-one") / "workspace" / "TalloxApp.xcodeproj"));
    EXPECT_TRUE(std::filesystem::is_directory(project_dir("cloud-one") / "chat.json"));
    // Nothing of it reached the cloud.
    auto chats = fake().rows("chats");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["messages"], cloud_chat);
    EXPECT_TRUE(fake().rows("project_env").empty());
}

TEST_F(Sync, WhatCannotBeStoredHereIsNotPushedAndTheSyncSaysWhat)
{
    const json cloud_settings = {{"team_id", "CLOUDTEAM"},
                                 {"bundle_prefix", "com.cloud"},
                                 {"api_key_id", "K1"},
                                 {"api_issuer_id", "I1"},
                                 {"device_team_id", "D1"}};
    const json cloud_chat = {{{"role", "user"}, {"text", "keep me"}}};
    const json cloud_vars = {{"TOKEN", std::string("cut\0here", 8)}};
    serve({{"tables",
            {{"projects", {row("cloud-one", "Cloud One"), row("cloud-two", "Cloud Two")}},
             {"chats", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"messages", cloud_chat}}}},
             {"project_env", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"vars", cloud_vars}}}},
             {"user_settings", {{{"user_id", "user-1"}, {"data", cloud_settings}}}}}}});
    sign_in_seeded();
    // A folder where the settings file belongs: the pulled settings cannot be
    // saved.
    std::filesystem::create_directories(m_app.data_dir() / "settings.json");

    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Couldn't store on this Mac: the environment values of “Cloud One”. "
              "The cloud's copy was kept; sync again to try once more. Didn't send the settings: Couldn't read "
              "settings.json: Is a directory. It was left as it is.");
    // What could be stored was; the rest kept its cloud rows.
    EXPECT_TRUE(std::filesystem::exists(project_dir("cloud-two") / "project.json"));
    EXPECT_FALSE(std::filesystem::exists(project_dir("cloud-one")));
    EXPECT_EQ(fake().rows("user_settings")[0]["data"], cloud_settings);
    auto chats = fake().rows("chats");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["messages"], cloud_chat);
    for (const auto& e : fake().rows("project_env")) {
        if (e["project_id"] == "cloud-one") {
            EXPECT_EQ(e["vars"], cloud_vars);
        }
    }
    EXPECT_EQ(fake().rows("projects").size(), 2u);
}

TEST_F(Sync, TwoSyncsAtOnceRestoreOnce)
{
    serve({{"tables", {{"projects", {row("cloud-one")}}}}});
    sign_in_seeded();
    auto answers = call_at_once(m_app.app(), {{"sync", json::object()}, {"sync", json::object()}});
    ASSERT_TRUE(answers[0]);
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ((*answers[0])["restored"].get<int>() + (*answers[1])["restored"].get<int>(), 1);
    // The one that restored it pushes nothing; the other found it here.
    EXPECT_EQ((*answers[0])["pushed"].get<int>() + (*answers[1])["pushed"].get<int>(), 1);
}

TEST_F(Sync, DeletingACloudProjectRemovesItsRowsAndBackupInOrder)
{
    serve({{"tables",
            {{"projects", {row("p-1"), row("p-2")}},
             {"chats", {{{"user_id", "user-1"}, {"project_id", "p-1"}, {"messages", json::array()}}}},
             {"project_env", {{{"user_id", "user-1"}, {"project_id", "p-1"}, {"vars", json::object()}}}}}}});
    sign_in_seeded();
    EXPECT_EQ(call(m_app.app(), "delete_cloud_project", {{"projectId", "p-1"}}), json(nullptr));
    EXPECT_EQ(fake().routes(),
              (std::vector<std::string>{"delete:chats", "delete:project_env", "delete:projects", "object:delete"}));
    EXPECT_EQ(fake().requests()[0]["query"], "project_id=eq.p-1&user_id=eq.user-1");
    EXPECT_EQ(fake().requests()[3]["path"], "/storage/v1/object/app-code/user-1/p-1.zip");
    auto projects = fake().rows("projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["id"], "p-2");
    EXPECT_TRUE(fake().rows("chats").empty());
    EXPECT_TRUE(fake().rows("project_env").empty());
}

TEST_F(Sync, DeletingSignedOutOrWithABadIdSendsNothing)
{
    serve();
    EXPECT_EQ(call(m_app.app(), "delete_cloud_project", {{"projectId", "p-1"}}), json(nullptr));
    sign_in_seeded();
    auto bad = call(m_app.app(), "delete_cloud_project", {{"projectId", "../x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), project::check_id("../x").error());
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(Sync, AFilterValueCannotAddAFilter)
{
    serve({{"tables", {{"projects", {row("p-1"), row("p-2")}}}}});
    sign_in_seeded();
    auto auth = cloud::current_auth().value();
    ASSERT_TRUE(auth);
    ASSERT_TRUE(cloud::sync::rest_delete(*auth, "projects", "id", "p-1&id=eq.p-2"));
    // One filter whose value holds the whole text: it matches no row.
    EXPECT_EQ(fake().requests().back()["query"], "id=eq.p-1%26id%3Deq.p-2&user_id=eq.user-1");
    EXPECT_EQ(fake().rows("projects").size(), 2u);
}

TEST_F(Sync, WhatCannotBeReadHereIsNotPushedAndTheOtherRowsAre)
{
    const json cloud_chat = {{{"role", "user"}, {"text", "the whole story"}}};
    const json cloud_vars = {{"API_KEY", "real"}};
    serve();
    sign_in_seeded();
    auto damaged = create("Damaged");
    auto fine = create("Fine");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", fine}, {"messages", {"fine"}}}));
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string not_sent; // the sentence's start
    };
    const Case cases[] = {
        {"chat cut short", [&] { write_file(project_dir(damaged) / "chat.json", R"([{"role":"user","te)"); },
         "Didn't send the chat of “Damaged”: Couldn't read chat.json: "},
        {"chat nested too deep",
         [&] { write_file(project_dir(damaged) / "chat.json", std::string(600, '[') + std::string(600, ']')); },
         "Didn't send the chat of “Damaged”: Couldn't read chat.json: "},
        {"chat a folder", [&] { std::filesystem::create_directories(project_dir(damaged) / "chat.json"); },
         "Didn't send the chat of “Damaged”: Couldn't read chat.json: Is a directory. It was left as it is."},
        {"keys damaged", [&] { write_file(project_dir(damaged) / "env.json", "[\"API_KEY\""); },
         "Didn't send the environment values of “Damaged”: Couldn't read env.json: "},
        {"keychain item missing", [&] { write_file(project_dir(damaged) / "env.json", R"(["API_KEY"])"); },
         "Didn't send the environment values of “Damaged”: the value of API_KEY could not be read from the keychain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(project_dir(damaged) / "chat.json");
        std::filesystem::remove_all(project_dir(damaged) / "env.json");
        c.plant();
        serve({{"tables",
                {{"chats", {{{"user_id", "user-1"}, {"project_id", damaged}, {"messages", cloud_chat}}}},
                 {"project_env", {{{"user_id", "user-1"}, {"project_id", damaged}, {"vars", cloud_vars}}}}}}});
        sign_in_seeded();
        auto result = sync();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.not_sent)) << result.error();
        // Each sentence ends with its full stop.
        EXPECT_TRUE(result.error().ends_with('.')) << result.error();
        // The cloud keeps what this Mac could not read, and a chat it has no
        // copy of here; everything else went.
        for (const auto& row : fake().rows("chats")) {
            if (row["project_id"] == damaged) {
                EXPECT_EQ(row["messages"], cloud_chat);
            } else {
                EXPECT_EQ(row["messages"], json({"fine"}));
            }
        }
        // With no list of its own here, its values are not sent either.
        for (const auto& row : fake().rows("project_env")) {
            if (row["project_id"] == damaged) {
                EXPECT_EQ(row["vars"], cloud_vars);
            }
        }
        EXPECT_EQ(fake().rows("chats").size(), 2u);
        EXPECT_EQ(fake().rows("projects").size(), 2u);
        EXPECT_EQ(fake().rows("user_settings").size(), 1u);
    }
}

TEST_F(Sync, ADamagedSettingsFileIsNeitherPulledOverNorPushed)
{
    const json cloud_settings = {{"team_id", "CLOUD"},
                                 {"bundle_prefix", "com.cloud"},
                                 {"api_key_id", "K"},
                                 {"api_issuer_id", "I"},
                                 {"device_team_id", "D"}};
    serve({{"tables", {{"user_settings", {{{"user_id", "user-1"}, {"data", cloud_settings}}}}}}});
    sign_in_seeded();
    const auto file = m_app.data_dir() / "settings.json";
    for (const char* damaged : {R"({"team_id":"MINE","bundle_prefix":)", R"({"team_id":null,"device_team_id":"X"})"}) {
        write_file(file, damaged);
        auto result = sync();
        ASSERT_FALSE(result);
        EXPECT_TRUE(
            result.error().starts_with("Didn't send the settings: Couldn't read " + file.filename().string() + ": "))
            << result.error();
        EXPECT_EQ(read_file(file), damaged);
        EXPECT_EQ(fake().rows("user_settings")[0]["data"], cloud_settings);
    }
}

TEST_F(Sync, AnAccountLargerThanOneAnswerSyncsPageByPage)
{
    // Answers of 8 KiB at most, three projects a page; a chat takes about
    // 1 KiB, the whole table about 13.
    cloud::sync::set_paging_for_tests(cloud::sync::Paging{.rows = 3, .max_answer = 8 << 10});
    struct Reset {
        ~Reset() { cloud::sync::set_paging_for_tests(std::nullopt); }
    } reset;
    json projects = json::array();
    json chats = json::array();
    json envs = json::array();
    auto chat_of = [](const std::string& id, size_t size) {
        return json::array({{{"role", "user"}, {"text", id + std::string(size, 'x')}}});
    };
    for (int i = 0; i < 12; ++i) {
        std::string id = "p-" + std::to_string(10 + i);
        projects.push_back(row(id, "App " + id));
        chats.push_back({{"user_id", "user-1"}, {"project_id", id}, {"messages", chat_of(id, 1000)}});
        envs.push_back({{"user_id", "user-1"}, {"project_id", id}, {"vars", {{"KEY", "v-" + id}}}});
    }
    // One chat larger than an answer on its own, between two pages' worth.
    projects.push_back(row("p-15x", "Long"));
    chats.push_back({{"user_id", "user-1"}, {"project_id", "p-15x"}, {"messages", chat_of("p-15x", 10000)}});
    serve({{"tables", {{"projects", projects}, {"chats", chats}, {"project_env", envs}}}});
    sign_in_seeded();

    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Couldn't restore “Long”: its chat could not be read from the cloud ("))
        << result.error();
    for (int i = 0; i < 12; ++i) {
        std::string id = "p-" + std::to_string(10 + i);
        SCOPED_TRACE(id);
        EXPECT_EQ(json::parse(read_file(project_dir(id) / "chat.json")), chat_of(id, 1000));
        EXPECT_EQ(env::list_vars(project_dir(id), id).value().at(0).value, "v-" + id);
    }
    // Left in the cloud, its chat whole, for a later sync.
    EXPECT_FALSE(std::filesystem::exists(project_dir("p-15x")));
    for (const auto& r : fake().rows("chats")) {
        if (r["project_id"] == "p-15x") {
            EXPECT_EQ(r["messages"], chat_of("p-15x", 10000));
        }
    }
    auto routes = fake().routes();
    // The projects in pages; then each chat and set of values alone, for the
    // project being restored.
    EXPECT_EQ(std::vector<std::string>(routes.begin(), routes.begin() + 6),
              std::vector<std::string>(6, "select:projects")); // 13 rows, 3 a page, then an empty one
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "select:chats"), 13);
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "select:project_env"), 12); // none for "Long"
    for (const auto& r : fake().requests()) {
        if (r["route"] == "select:chats") {
            EXPECT_TRUE(r["query"].get<std::string>().starts_with("select=%2A&project_id=eq.p-")) << r["query"];
        }
    }
}

// Paging reduced for the tests below: a few rows per page, as a large account
// would meet the defaults.
class SyncPaged : public Sync {
protected:
    SyncPaged() { cloud::sync::set_paging_for_tests(cloud::sync::Paging{.rows = 10, .max_answer = size_t(1) << 20}); }
    ~SyncPaged() override { cloud::sync::set_paging_for_tests(std::nullopt); }
};

TEST_F(SyncPaged, AServerThatCapsItsAnswersBelowThePageIsStillReadWhole)
{
    json projects = json::array();
    json chats = json::array();
    json envs = json::array();
    for (int i = 0; i < 25; ++i) {
        std::string id = "p-" + std::to_string(100 + i);
        projects.push_back(row(id, "App " + id));
        chats.push_back({{"user_id", "user-1"}, {"project_id", id}, {"messages", {id}}});
        envs.push_back({{"user_id", "user-1"}, {"project_id", id}, {"vars", {{"KEY", id}}}});
    }
    // Four rows an answer, whatever the page asks for.
    serve({{"max_rows", 4}, {"tables", {{"projects", projects}, {"chats", chats}, {"project_env", envs}}}});
    sign_in_seeded();
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["restored"], 25);
    for (int i = 0; i < 25; ++i) {
        std::string id = "p-" + std::to_string(100 + i);
        SCOPED_TRACE(id);
        EXPECT_EQ(read_file(project_dir(id) / "chat.json"), "[\"" + id + "\"]");
        EXPECT_EQ(env::list_vars(project_dir(id), id).value().at(0).value, id);
    }
}

TEST_F(SyncPaged, PagesThatDoNotMoveForwardFailNamingTheTable)
{
    // A server that ignores the key filter answers the first page again.
    json rows = json::array();
    for (int i = 0; i < 12; ++i)
        rows.push_back(row("p-" + std::to_string(10 + i)));
    serve({{"ignore_gt", true}, {"tables", {{"projects", rows}}}});
    sign_in_seeded();
    // Twice: the first sync left nothing held that the second waits for.
    for (int run = 0; run < 2; ++run) {
        auto result = sync();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "Couldn't sync: the cloud's projects could not be read (a page brought back rows already read).");
    }
    auto routes = fake().routes();
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "select:projects"), 4);
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "upsert:projects"), 0);
}

TEST_F(Sync, WhatASyncRestoresItDoesNotPushBack)
{
    const json late_chat = {{{"role", "user"}, {"text", "sent from the other Mac"}}};
    const json late_vars = {{"KEY", "from the other Mac"}};
    serve({{"tables", {{"projects", {row("cloud-one", "One"), row("cloud-two", "Two")}}}},
           // Another machine's writes land while this sync reads: a chat once
           // the chats were read, a deletion once the projects were, values
           // once those were.
           {"changes",
            {{"select:project_env",
              {{{"insert", {{"chats", {{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"messages", late_chat}}}}}},
               {{"delete", {{"projects", {{"id", "cloud-two"}}}}}}}},
             {"select:user_settings",
              {{{"insert",
                 {{"project_env", {{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"vars", late_vars}}}}}}}}}}});
    sign_in_seeded();
    auto mine = create("Mine");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", mine}, {"messages", {"mine"}}}));

    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->dump(), R"({"restored":2,"pushed":1})");
    // The chat and values that arrived stay; the deletion holds.
    std::map<std::string, json> chats;
    for (const auto& r : fake().rows("chats"))
        chats[r["project_id"]] = r["messages"];
    EXPECT_EQ(chats, (std::map<std::string, json>{{"cloud-one", late_chat}, {mine, json({"mine"})}}));
    // "Mine" has no values here, and sends none.
    auto envs = fake().rows("project_env");
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_EQ(envs[0]["project_id"], "cloud-one");
    EXPECT_EQ(envs[0]["vars"], late_vars);
    std::vector<std::string> ids;
    for (const auto& r : fake().rows("projects"))
        ids.push_back(r["id"]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"cloud-one", mine}));

    // The next sync pushes the restored project as one that was here, still
    // with no chat or values of its own: what landed late stays.
    ASSERT_TRUE(sync());
    EXPECT_EQ(fake().rows("chats").size(), 2u);
    for (const auto& r : fake().rows("chats")) {
        EXPECT_EQ(r["messages"], r["project_id"] == "cloud-one" ? late_chat : json({"mine"}));
    }
    envs = fake().rows("project_env");
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_EQ(envs[0]["vars"], late_vars);
}

TEST_F(Sync, ACloudDeletionThatFailsSaysWhatStayed)
{
    struct Case {
        const char* route;
        json answer;
        std::string message; // its start, when the reason is the client's text
        size_t requests;
        size_t projects_left;
    };
    const Case cases[] = {
        {"delete:chats",
         {{"status", 500}, {"raw", "down"}},
         "Couldn't delete the project from the cloud: its chat, environment values, project record and code backup "
         "stay there (500: down).",
         1,
         2},
        // The service's words, never its body.
        {"delete:projects",
         {{"status", 500}, {"json", {{"message", "delete refused by the cloud"}}}},
         "Couldn't delete the project from the cloud: its project record and code backup stay there (500: delete "
         "refused by the cloud).",
         3,
         2},
        {"object:delete",
         {{"status", 500}, {"raw", "down"}},
         "Couldn't delete the project from the cloud: its code backup stays there (500: down).",
         4,
         1},
        {"delete:chats",
         {{"drop", true}},
         "Couldn't delete the project from the cloud: its chat, environment values, project record and code backup "
         "stay there (the connection to the server was lost).",
         1,
         2},
    };
    write_file(m_dir / "code.zip", "zip");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        serve({{"tables",
                {{"projects", {row("p-1"), row("p-2")}},
                 {"chats", {{{"user_id", "user-1"}, {"project_id", "p-1"}, {"messages", json::array()}}}}}},
               {"objects", {{"app-code/user-1/p-1.zip", (m_dir / "code.zip").string()}}},
               {"scripts", {{c.route, c.answer}}}});
        sign_in_seeded();
        auto result = call(m_app.app(), "delete_cloud_project", {{"projectId", "p-1"}});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        EXPECT_EQ(fake().requests().size(), c.requests);
        EXPECT_EQ(fake().rows("projects").size(), c.projects_left);
    }
}

TEST_F(Sync, AnUndoneRestoreNamesTheValuesTheKeychainKept)
{
    serve({{"tables",
            {{"projects", {row("cloud-one", "One")}},
             {"project_env",
              {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"vars", {{"A", "a"}, {"B", "b"}}}}}}}},
           {"scripts", {{"object:get", {{"status", 500}, {"raw", "down"}}}}}});
    sign_in_seeded();
    ScopedEnv refuse("TALLOX_SECURITY_REFUSE", "delete-generic-password:" + std::string(env::keychain_service));
    auto result = sync();
    ASSERT_FALSE(result);
    const std::string kept =
        "The keychain still holds values of “One” that no project lists: A, B. The keychain didn't delete A (";
    EXPECT_NE(result.error().find(kept), std::string::npos) << result.error();
    EXPECT_TRUE(result.error().ends_with('.')) << result.error();
    EXPECT_FALSE(std::filesystem::exists(project_dir("cloud-one")));
}

namespace {

// Waits until `done` answers true; fails naming `what` after five minutes,
// a guard against a hang far past what a loaded machine takes.
testing::AssertionResult wait_until(const std::function<bool()>& done, const std::string& what)
{
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard)
            return testing::AssertionFailure() << "waited five minutes for " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::AssertionSuccess();
}

bool ready(const std::future<Result<json>>& answer)
{
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Lets a held request go when the test ends, whatever it asserted: a
// command still waiting on it would hold the test up.
struct Release {
    std::filesystem::path file;
    ~Release() { write_file(file, ""); }
};

} // namespace

TEST_F(Sync, ValuesTravelByteForByte)
{
    const std::map<std::string, std::string> values = {
        {"SPACES", "abc  "},
        {"BLANK", "   "},
        {"PEM", "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n"},
        {"LINES", "\n\n"}};
    serve({{"tables",
            {{"projects", {row("cloud-one")}},
             {"project_env", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"vars", values}}}}}}});
    sign_in_seeded();
    auto mine = create("Mine");
    for (const auto& [key, value] : values)
        ASSERT_TRUE(call(m_app.app(), "set_env", {{"projectId", mine}, {"key", key}, {"value", value}}));
    ASSERT_TRUE(sync());
    auto listed = env::list_vars(project_dir("cloud-one"), "cloud-one");
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, std::string> restored;
    for (const auto& var : *listed)
        restored[var.key] = var.value;
    EXPECT_EQ(restored, values);
    bool pushed = false;
    for (const auto& r : fake().rows("project_env")) {
        if (r["project_id"] == mine) {
            auto vars = r["vars"].get<std::map<std::string, std::string>>();
            EXPECT_EQ(vars, values);
            pushed = true;
        }
    }
    EXPECT_TRUE(pushed);
}

// Once the keychain has run past its limit, the sync asks it nothing more,
// however many projects have values, and its failure names the keychain.
TEST_F(Sync, AKeychainThatHangsIsAskedNoMoreAndNamed)
{
    const std::string service(env::keychain_service);
    serve();
    for (int i = 0; i < 12; ++i) {
        auto id = create("Local " + std::to_string(i));
        ASSERT_TRUE(call(m_app.app(), "set_env", {{"projectId", id}, {"key", "KEY"}, {"value", "v"}}));
    }
    json projects = json::array();
    json envs = json::array();
    for (int i = 0; i < 12; ++i) {
        std::string id = "c-" + std::to_string(10 + i);
        projects.push_back(row(id));
        envs.push_back({{"user_id", "user-1"}, {"project_id", id}, {"vars", {{"KEY", "v"}}}});
    }
    struct Case {
        const char* what;
        json tables;
        std::string hung; // the stand-in's command
    };
    const Case cases[] = {
        {"reading the values to push", json::object(), "find-generic-password"},
        {"storing restored values", {{"projects", projects}, {"project_env", envs}}, "add-generic-password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve({{"tables", c.tables}});
        sign_in_seeded();
        TempDir log;
        Result<json> result;
        {
            ScopedEnv limit(keychain::limit_override_env, "200");
            ScopedEnv hang("TALLOX_SECURITY_HANG", c.hung + ":" + service);
            ScopedEnv logged("TALLOX_SECURITY_LOG", (log / "runs").string());
            result = sync();
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Couldn't sync: the keychain did not answer in time (`security` ran "
                                               "past its time limit and was stopped)."))
            << result.error();
        std::vector<std::string> runs;
        std::istringstream lines(read_file(log / "runs"));
        for (std::string line; std::getline(lines, line);)
            if (line.find(" -s " + service + " ") != std::string::npos)
                runs.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(runs, std::vector<std::string>{c.hung});
        for (int i = 0; i < 12; ++i)
            EXPECT_FALSE(std::filesystem::exists(project_dir("c-" + std::to_string(10 + i))));
    }
}

// The page deletes a project here, then from the cloud, at any moment of a
// running sync: that sync neither restores nor pushes it, and once both
// deletions answered nothing of it is here or in the cloud, after the next
// sync too.
TEST_F(Sync, ADeletionMadeWhileASyncRunsIsNotUndoneByIt)
{
    std::atomic<bool> waiting = false;
    cloud::sync::set_sync_wait_hook_for_tests([&] { waiting = true; });
    struct Reset {
        ~Reset() { cloud::sync::set_sync_wait_hook_for_tests(nullptr); }
    } reset;
    // Held while it reads the projects, after the reads, and with its
    // pushes in flight.
    for (const char* route : {"select:projects", "select:user_settings", "upsert:projects", "upsert:chats"}) {
        SCOPED_TRACE(route);
        TempDir hold;
        serve({{"holds",
                {{{"route", route},
                  {"call", 2},
                  {"held", (hold / "held").string()},
                  {"until", (hold / "release").string()}}}}});
        sign_in_seeded();
        auto doomed = create("Doomed");
        auto kept = create("Kept");
        ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", doomed}, {"messages", {"bye"}}}));
        ASSERT_TRUE(call(m_app.app(), "set_env", {{"projectId", doomed}, {"key", "KEY"}, {"value", "v"}}));
        ASSERT_TRUE(sync());
        waiting = false;

        std::future<Result<json>> running, deleting;
        Release release{hold / "release"};
        running = std::async(std::launch::async, [&] { return sync(); });
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(hold / "held"); }, "the sync to be held"));
        ASSERT_EQ(call(m_app.app(), "delete_project", {{"id", doomed}}), json(nullptr));
        deleting = std::async(std::launch::async, [&] {
            return call(m_app.app(), "delete_cloud_project", {{"projectId", doomed}});
        });
        ASSERT_TRUE(wait_until([&] { return waiting || ready(deleting); }, "the cloud deletion to wait or answer"));
        write_file(hold / "release", "");
        ASSERT_TRUE(wait_until([&] { return ready(running) && ready(deleting); }, "the sync and the deletion"));
        auto synced = running.get();
        EXPECT_TRUE(synced) << synced.error();
        EXPECT_EQ(deleting.get(), json(nullptr));

        auto nothing_of_it = [&] {
            EXPECT_FALSE(std::filesystem::exists(project_dir(doomed)));
            for (const auto& [table, key] : std::vector<std::pair<std::string, std::string>>{
                     {"projects", "id"}, {"chats", "project_id"}, {"project_env", "project_id"}})
                for (const auto& r : fake().rows(table))
                    EXPECT_NE(r[key], doomed) << table;
        };
        nothing_of_it();
        auto next = sync();
        ASSERT_TRUE(next) << next.error();
        nothing_of_it();
        bool kept_there = false;
        for (const auto& r : fake().rows("projects"))
            kept_there = kept_there || r["id"] == kept;
        EXPECT_TRUE(kept_there);
    }
}

// Paging as a large account meets it, with the bounds of a whole sync
// brought down to a few pages.
class SyncBounded : public Sync {
protected:
    static cloud::sync::Paging bounded() { return {.rows = 10, .max_answer = size_t(1) << 20, .max_rows = 50}; }
    ~SyncBounded() override { cloud::sync::set_paging_for_tests(std::nullopt); }
};

TEST_F(SyncBounded, ATableThatNeverEndsEndsTheSyncNamingIt)
{
    cloud::sync::set_paging_for_tests(bounded());
    serve({{"endless", "projects"}});
    sign_in_seeded();
    // The first ends, and leaves nothing held that the second waits for.
    for (int run = 0; run < 2; ++run) {
        auto result = sync();
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error(),
            "Couldn't sync: the cloud's projects could not be read (it goes on past the most rows a sync reads).");
    }
    for (const auto& route : fake().routes())
        EXPECT_FALSE(route.starts_with("upsert:")) << route;
}

// Chats and values are never read in pages: however many there are, a
// sync reads only those of the projects it restores.
TEST_F(SyncBounded, EndlessChatsOrValuesAreNeverReadWhole)
{
    cloud::sync::set_paging_for_tests(bounded());
    for (const char* table : {"chats", "project_env"}) {
        SCOPED_TRACE(table);
        serve({{"endless", table},
               {"tables",
                {{"projects", {row("cloud-one", "One")}},
                 {"chats", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"messages", {"hi"}}}}},
                 {"project_env", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"vars", {{"K", "v"}}}}}}}}});
        sign_in_seeded();
        auto summary = sync();
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ((*summary)["restored"], 1);
        EXPECT_EQ(read_file(project_dir("cloud-one") / "chat.json"), R"(["hi"])");
        EXPECT_EQ(env::list_vars(project_dir("cloud-one"), "cloud-one").value().at(0).value, "v");
        auto routes = fake().routes();
        EXPECT_EQ(std::count(routes.begin(), routes.end(), std::string("select:") + table), 1);
        std::filesystem::remove_all(project_dir("cloud-one"));
    }
}

TEST_F(SyncBounded, ASyncPastItsTimeLimitEndsNamingTheTableItWasReading)
{
    cloud::sync::set_paging_for_tests(bounded());
    TempDir hold;
    serve({{"endless", "projects"},
           {"holds",
            {{{"route", "select:projects"},
              {"call", 3},
              {"held", (hold / "held").string()},
              {"until", (hold / "release").string()}}}}});
    sign_in_seeded();
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, std::chrono::system_clock::now());
    std::future<Result<json>> running;
    Release release{hold / "release"};
    running = std::async(std::launch::async, [&] { return sync(); });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(hold / "held"); }, "the sync to be held"));
    // The page in flight comes back after the sync's time is up.
    clock.advance(cloud::sync::Paging{}.time_limit + std::chrono::seconds(1));
    write_file(hold / "release", "");
    ASSERT_TRUE(wait_until([&] { return ready(running); }, "the sync"));
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Couldn't sync: the cloud's projects could not be read (the sync ran past its time limit).");
    // A later sync has its own time, and answers.
    auto later = sync();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(),
              "Couldn't sync: the cloud's projects could not be read (it goes on past the most rows a sync reads).");
}

// Deleted from the cloud while this sync restores it: the restore is undone,
// and nothing of it comes back after the deletion answered.
TEST_F(Sync, ACloudDeletionDuringARestoreIsNotUndone)
{
    std::atomic<bool> waiting = false;
    cloud::sync::set_sync_wait_hook_for_tests([&] { waiting = true; });
    struct Reset {
        ~Reset() { cloud::sync::set_sync_wait_hook_for_tests(nullptr); }
    } reset;
    TempDir hold;
    serve({{"tables",
            {{"projects", {row("cloud-one")}},
             {"chats", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"messages", {"hi"}}}}},
             {"project_env", {{{"user_id", "user-1"}, {"project_id", "cloud-one"}, {"vars", {{"KEY", "v"}}}}}}}},
           {"holds",
            {{{"route", "object:get"},
              {"call", 1},
              {"held", (hold / "held").string()},
              {"until", (hold / "release").string()}}}}});
    sign_in_seeded();
    std::future<Result<json>> running, deleting;
    Release release{hold / "release"};
    running = std::async(std::launch::async, [&] { return sync(); });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(hold / "held"); }, "the restore to be held"));
    deleting = std::async(std::launch::async, [&] {
        return call(m_app.app(), "delete_cloud_project", {{"projectId", "cloud-one"}});
    });
    ASSERT_TRUE(wait_until([&] { return waiting || ready(deleting); }, "the cloud deletion to wait or answer"));
    write_file(hold / "release", "");
    ASSERT_TRUE(wait_until([&] { return ready(running) && ready(deleting); }, "the sync and the deletion"));
    auto synced = running.get();
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced->dump(), R"({"restored":0,"pushed":0})");
    EXPECT_EQ(deleting.get(), json(nullptr));
    for (int run = 0; run < 2; ++run) {
        EXPECT_FALSE(std::filesystem::exists(project_dir("cloud-one")));
        for (const char* table : {"projects", "chats", "project_env"})
            EXPECT_TRUE(fake().rows(table).empty()) << table;
        if (run == 0) {
            ASSERT_TRUE(sync());
        }
    }
    // Its values left the keychain with the undone restore.
    EXPECT_EQ(keychain::get(std::string(env::keychain_service), "cloud-one/KEY"), std::nullopt);
}

// Past its time limit after the reads, a sync stops before its next restore
// or its push: what it restored stays, nothing is pushed.
TEST_F(Sync, ASyncPastItsTimeLimitStopsBeforeItsNextStep)
{
    for (const char* route : {"object:get", "select:user_settings"}) {
        SCOPED_TRACE(route);
        TempDir hold;
        serve({{"tables", {{"projects", {row("c-1", "One"), row("c-2", "Two")}}}},
               {"holds",
                {{{"route", route},
                  {"call", 1},
                  {"held", (hold / "held").string()},
                  {"until", (hold / "release").string()}}}}});
        sign_in_seeded();
        clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, std::chrono::system_clock::now());
        std::future<Result<json>> running;
        Release release{hold / "release"};
        running = std::async(std::launch::async, [&] { return sync(); });
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(hold / "held"); }, "the sync to be held"));
        clock.advance(cloud::sync::Paging{}.time_limit + std::chrono::seconds(1));
        write_file(hold / "release", "");
        ASSERT_TRUE(wait_until([&] { return ready(running); }, "the sync"));
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "Couldn't sync: it ran past its time limit. What it restored stays; sync again to go on.");
        EXPECT_TRUE(std::filesystem::exists(project_dir("c-1")));
        EXPECT_EQ(std::filesystem::exists(project_dir("c-2")), std::string(route) == "select:user_settings");
        for (const auto& r : fake().routes())
            EXPECT_FALSE(r.starts_with("upsert:")) << r;
        std::filesystem::remove_all(project_dir("c-1"));
        std::filesystem::remove_all(project_dir("c-2"));
    }
}

// Deleted while signed out, the cloud copy stays, and a later sync brings
// the project back: nothing of the deletion is kept once it has answered.
TEST_F(Sync, ADeletionWhileSignedOutIsRestoredByALaterSync)
{
    serve();
    sign_in_seeded();
    auto id = create("Mine");
    ASSERT_TRUE(sync());
    ASSERT_TRUE(call(m_app.app(), "sign_out"));
    ASSERT_EQ(call(m_app.app(), "delete_project", {{"id", id}}), json(nullptr));
    ASSERT_EQ(call(m_app.app(), "delete_cloud_project", {{"projectId", id}}), json(nullptr));
    sign_in_seeded();
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["restored"], 1);
    EXPECT_TRUE(std::filesystem::exists(project_dir(id) / "project.json"));
}

// A cloud project whose chat or values cannot be read is left in the cloud
// for a later sync and named; the rest of the account syncs, and the
// projects made here are pushed.
TEST_F(Sync, ACloudProjectWhoseRowsCannotBeReadWaitsAndTheRestSyncs)
{
    struct Case {
        const char* route;
        json answer;
        std::string message; // its start
    };
    const Case cases[] = {
        {"select:chats",
         {{"status", 500}, {"raw", "boom"}},
         "Couldn't restore “One”: its chat could not be read from the cloud (500: boom)."},
        {"select:chats",
         {{"raw", "<html>"}},
         "Couldn't restore “One”: its chat could not be read from the cloud (parse"},
        {"select:project_env",
         {{"json", {{"rows", 0}}}},
         "Couldn't restore “One”: its environment values could not be read from the cloud (invalid type: map, "
         "expected a sequence)."},
    };
    sign_in_seeded();
    auto mine = create("Mine");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", mine}, {"messages", {"made here"}}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        json chats = json::array(), envs = json::array();
        for (const char* id : {"cloud-one", "cloud-two"}) {
            chats.push_back({{"user_id", "user-1"}, {"project_id", id}, {"messages", {id}}});
            envs.push_back({{"user_id", "user-1"}, {"project_id", id}, {"vars", {{"KEY", id}}}});
        }
        // The first read of that route fails; every later one is answered.
        serve({{"tables",
                {{"projects", {row("cloud-one", "One"), row("cloud-two", "Two")}},
                 {"chats", chats},
                 {"project_env", envs}}},
               {"scripts", {{c.route, {c.answer, nullptr}}}}});
        auto result = sync();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        EXPECT_FALSE(std::filesystem::exists(project_dir("cloud-one")));
        EXPECT_EQ(read_file(project_dir("cloud-two") / "chat.json"), R"(["cloud-two"])");
        std::map<std::string, json> pushed;
        for (const auto& r : fake().rows("chats"))
            pushed[r["project_id"]] = r["messages"];
        EXPECT_EQ(pushed,
                  (std::map<std::string, json>{{"cloud-one", json({"cloud-one"})},
                                               {"cloud-two", json({"cloud-two"})},
                                               {mine, json({"made here"})}}));
        // The next sync restores it.
        auto next = sync();
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(read_file(project_dir("cloud-one") / "chat.json"), R"(["cloud-one"])");
        EXPECT_EQ(env::list_vars(project_dir("cloud-one"), "cloud-one").value().at(0).value, "cloud-one");
        std::filesystem::remove_all(project_dir("cloud-one"));
        std::filesystem::remove_all(project_dir("cloud-two"));
    }
}

// Chats are read one project at a time and pushed in batches: however much
// the chats of an account come to, far more than one answer holds, the
// sync restores them all and pushes what was made here.
TEST_F(Sync, AnAccountOfManyChatsSyncsWhateverTheyComeTo)
{
    cloud::sync::set_paging_for_tests(cloud::sync::Paging{.rows = 8, .max_answer = 16 << 10, .push_bytes = 8 << 10});
    struct Reset {
        ~Reset() { cloud::sync::set_paging_for_tests(std::nullopt); }
    } reset;
    json projects = json::array(), chats = json::array();
    auto chat_of = [](const std::string& id) {
        return json::array({{{"role", "user"}, {"text", id + std::string(6000, 'x')}}});
    };
    for (int i = 0; i < 40; ++i) {
        std::string id = "p-" + std::to_string(10 + i);
        projects.push_back(row(id));
        chats.push_back({{"user_id", "user-1"}, {"project_id", id}, {"messages", chat_of(id)}});
    }
    serve({{"tables", {{"projects", projects}, {"chats", chats}}}});
    sign_in_seeded();
    auto mine = create("Mine");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", mine}, {"messages", chat_of(mine)}}));

    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->dump(), R"({"restored":40,"pushed":1})");
    // Then every project here goes back, in several requests.
    summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->dump(), R"({"restored":0,"pushed":41})");
    auto routes = fake().routes();
    EXPECT_GT(std::count(routes.begin(), routes.end(), "upsert:chats"), 2);
    std::map<std::string, json> pushed;
    for (const auto& r : fake().rows("chats"))
        pushed[r["project_id"]] = r["messages"];
    ASSERT_EQ(pushed.size(), 41u);
    for (const auto& [id, messages] : pushed) {
        EXPECT_EQ(messages, chat_of(id)) << id;
        if (id != mine) {
            EXPECT_EQ(json::parse(read_file(project_dir(id) / "chat.json")), chat_of(id)) << id;
        }
    }
}

// Past its time bound a sync says so, whether a request was in flight when
// the time ran out (it is given no more than the time left) or it was
// between two steps.
TEST_F(Sync, ASyncPastItsTimeBoundSaysSo)
{
    struct Reset {
        ~Reset() { cloud::sync::set_paging_for_tests(std::nullopt); }
    } reset;
    const std::string out_of_time =
        "Couldn't sync: it ran past its time limit. What it restored stays; sync again to go on.";
    sign_in_seeded();
    auto one = create("One");
    auto two = create("Two");
    auto three = create("Three");
    for (const auto& id : {one, two, three})
        ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", id}, {"messages", {id}}}));
    auto hold = [](const TempDir& dir, const std::string& route, const std::string& name) {
        return json{{"route", route},
                    {"call", 1},
                    {"held", (dir / (name + "-held")).string()},
                    {"until", (dir / (name + "-release")).string()}};
    };

    {
        SCOPED_TRACE("reading the projects");
        // Two seconds in all: the first read, held, gets no more.
        cloud::sync::set_paging_for_tests(cloud::sync::Paging{.time_limit = std::chrono::seconds(2)});
        TempDir dir;
        Release release{dir / "read-release"};
        serve({{"holds", {hold(dir, "select:projects", "read")}}});
        auto result = sync();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "Couldn't sync: the cloud's projects could not be read (the sync ran past its time limit).");
    }
    cloud::sync::set_paging_for_tests(std::nullopt);
    const auto limit = cloud::sync::Paging{}.time_limit;
    {
        SCOPED_TRACE("a push in flight");
        // Held after the reads until a second of the sync's time is left;
        // the push that follows is held for good.
        clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, std::chrono::system_clock::now());
        TempDir dir;
        Release read{dir / "read-release"}, push{dir / "push-release"};
        serve({{"holds", {hold(dir, "select:user_settings", "read"), hold(dir, "upsert:projects", "push")}}});
        auto running = std::async(std::launch::async, [&] { return sync(); });
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "read-held"); }, "the read to be held"));
        clock.advance(limit - std::chrono::seconds(1));
        write_file(dir / "read-release", "");
        ASSERT_TRUE(wait_until([&] { return ready(running); }, "the sync"));
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), out_of_time);
        EXPECT_TRUE(std::filesystem::exists(dir / "push-held"));
    }
    {
        SCOPED_TRACE("a code download in flight");
        // Held after the projects are read until a second of the sync's time
        // is left; the storage then sends nothing, which would keep the
        // download going until it stalls, far past the sync's bound.
        clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, std::chrono::system_clock::now());
        TempDir dir;
        std::future<Result<json>> running;
        Release read{dir / "read-release"}, code{dir / "code-release"};
        serve({{"tables", {{"projects", {row("cloud-one", "Cloud One")}}}},
               {"holds", {hold(dir, "select:chats", "read"), hold(dir, "object:get", "code")}}});
        running = std::async(std::launch::async, [&] { return sync(); });
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "read-held"); }, "the read to be held"));
        clock.advance(limit - std::chrono::seconds(1));
        write_file(dir / "read-release", "");
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "code-held"); }, "the download to be held"));
        clock.advance(std::chrono::seconds(2));
        ASSERT_TRUE(wait_until([&] { return ready(running); }, "the sync"));
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), out_of_time);
        auto listed = call(m_app.app(), "list_projects");
        ASSERT_TRUE(listed);
        for (const auto& p : *listed)
            EXPECT_NE(p.value("id", ""), "cloud-one");
    }
    {
        SCOPED_TRACE("between two projects' pushes");
        cloud::sync::set_paging_for_tests(cloud::sync::Paging{.push_bytes = 1});
        clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, std::chrono::system_clock::now());
        TempDir dir;
        Release release{dir / "push-release"};
        serve({{"holds", {hold(dir, "upsert:chats", "push")}}});
        auto running = std::async(std::launch::async, [&] { return sync(); });
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "push-held"); }, "the push to be held"));
        clock.advance(limit + std::chrono::seconds(1));
        write_file(dir / "push-release", "");
        ASSERT_TRUE(wait_until([&] { return ready(running); }, "the sync"));
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), out_of_time);
        // The first project's chat went; nothing after it.
        auto routes = fake().routes();
        EXPECT_EQ(std::count(routes.begin(), routes.end(), "upsert:chats"), 1);
        EXPECT_EQ(fake().rows("chats").size(), 1u);
        for (const auto& r : routes)
            EXPECT_TRUE(r != "upsert:project_env" && r != "upsert:user_settings") << r;
    }
}

// A key listed without a stored value keeps its project's values row in the
// cloud as it is; everything else is pushed, and the answer names the key.
TEST_F(Sync, AKeyWithoutAStoredValueLeavesThatProjectsValuesInTheCloud)
{
    const json cloud_vars = {{"API_KEY", "real"}, {"OTHER", "o"}};
    sign_in_seeded();
    auto damaged = create("Damaged");
    auto fine = create("Fine");
    ASSERT_TRUE(call(m_app.app(), "set_env", {{"projectId", damaged}, {"key", "OTHER"}, {"value", "here"}}));
    ASSERT_TRUE(call(m_app.app(), "set_env", {{"projectId", fine}, {"key", "KEY"}, {"value", "fine"}}));
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", damaged}, {"messages", {"mine"}}}));
    // Listed, with nothing in the keychain.
    write_file(project_dir(damaged) / "env.json", R"(["API_KEY","OTHER"])");
    serve({{"tables", {{"project_env", {{{"user_id", "user-1"}, {"project_id", damaged}, {"vars", cloud_vars}}}}}}});
    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Didn't send the environment values of “Damaged”: the value of API_KEY could not be read from the "
              "keychain.");
    std::map<std::string, json> vars;
    for (const auto& r : fake().rows("project_env"))
        vars[r["project_id"]] = r["vars"];
    EXPECT_EQ(vars, (std::map<std::string, json>{{damaged, cloud_vars}, {fine, json{{"KEY", "fine"}}}}));
    ASSERT_EQ(fake().rows("chats").size(), 1u);
    EXPECT_EQ(fake().rows("chats")[0]["messages"], json({"mine"}));
    EXPECT_EQ(fake().rows("projects").size(), 2u);
    EXPECT_EQ(fake().rows("user_settings").size(), 1u);
}

// A push refused for its token is sent again, whole, once the token is
// renewed.
TEST_F(Sync, APushRefusedForItsTokenGoesAgainWhole)
{
    for (const char* route : {"upsert:projects", "upsert:chats", "upsert:project_env", "upsert:user_settings"}) {
        SCOPED_TRACE(route);
        serve({{"scripts", {{route, {{{"status", 401}, {"raw", R"({"message":"JWT expired"})"}}, nullptr}}}}});
        sign_in_seeded();
        auto id = create("Mine");
        ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", id}, {"messages", {"hi"}}}));
        ASSERT_TRUE(call(m_app.app(), "set_env", {{"projectId", id}, {"key", "KEY"}, {"value", "v"}}));
        auto summary = sync();
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(fake().rows("chats")[0]["messages"], json({"hi"}));
        EXPECT_EQ(fake().rows("project_env")[0]["vars"], (json{{"KEY", "v"}}));
        EXPECT_EQ(fake().rows("projects")[0]["name"], "Mine");
        EXPECT_EQ(fake().rows("user_settings").size(), 1u);
        auto routes = fake().routes();
        EXPECT_EQ(std::count(routes.begin(), routes.end(), "token:refresh_token"), 1);
        ASSERT_EQ(call(m_app.app(), "delete_project", {{"id", id}}), json(nullptr));
    }
}

// A cloud that gives no answer to a project's read (a dropped connection, a
// server that drips) is not asked for the rest, each of which would take a
// whole request's limit: they wait for a later sync, and the projects here
// are pushed now.
TEST_F(Sync, ACloudThatStopsAnsweringLeavesTheRestAndPushesWhatIsHere)
{
    struct Case {
        const char* what;
        json answer;
        const char* limit_ms; // every request's limit, when shortened
    };
    const Case cases[] = {
        {"dropped", {{"drop", true}}, nullptr},
        {"dripping", {{"drip", true}}, "1000"},
    };
    sign_in_seeded();
    auto mine = create("Mine");
    ASSERT_TRUE(call(m_app.app(), "save_chat", {{"projectId", mine}, {"messages", {"made here"}}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve({{"tables", {{"projects", {row("cloud-1", "One"), row("cloud-2", "Two"), row("cloud-3", "Three")}}}},
               {"scripts", {{"select:chats", {c.answer, nullptr}}}}});
        {
            std::optional<ScopedEnv> limit;
            if (c.limit_ms)
                limit.emplace(http::limit_override_env, c.limit_ms);
            auto result = sync();
            ASSERT_FALSE(result);
            EXPECT_TRUE(
                result.error().starts_with("Couldn't restore “One”: its chat could not be read from the cloud ("))
                << result.error();
            EXPECT_TRUE(result.error().ends_with(
                "). The cloud stopped answering, so the other projects it holds that this Mac lacks were left for the "
                "next sync."))
                << result.error();
        }
        auto routes = fake().routes();
        EXPECT_EQ(std::count(routes.begin(), routes.end(), "select:chats"), 1);
        for (const char* id : {"cloud-1", "cloud-2", "cloud-3"})
            EXPECT_FALSE(std::filesystem::exists(project_dir(id))) << id;
        ASSERT_EQ(fake().rows("chats").size(), 1u);
        EXPECT_EQ(fake().rows("chats")[0]["messages"], json({"made here"}));
        // The next sync restores them all.
        auto next = sync();
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ((*next)["restored"], 3);
        for (const char* id : {"cloud-1", "cloud-2", "cloud-3"})
            std::filesystem::remove_all(project_dir(id));
    }
}
