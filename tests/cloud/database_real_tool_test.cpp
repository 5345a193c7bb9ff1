// The main road through the provider's real command-line tool (pinned in
// tests/db-tools, installed by scripts/setup) against the fake management
// service, whose query endpoint runs the SQL in a real PostgreSQL database.
// The tool runs in a private HOME with a profile that points it at the fake
// and its token in the environment; its telemetry and update checks are off,
// and its proxy is a tripwire, so any request to another host shows here and
// goes nowhere.

#include "database_env.h"

#include "platform/clocks.h"

#include <regex>

using namespace database_test;
using namespace std::chrono_literals;

namespace {

// The tool's entry point in the node_modules/.bin folder of tests/db-tools, inside the source
// tree.
stdfs::path tools_bin()
{
    return source_dir() / "tests/db-tools/node_modules/.bin";
}

class RealTool : public DatabaseTest {
protected:
    // Without the tool or PostgreSQL, each test is skipped. If TALLOX_REQUIRE_DB_TOOLS is set, the
    // test fails instead, so a run meant to cover this road cannot pass by skipping.
    void SetUp() override
    {
        if (!stdfs::exists(tools_bin() / "supabase") || !postgres_configured()) {
            if (std::getenv("TALLOX_REQUIRE_DB_TOOLS"))
                FAIL() << "needs the tool in " << tools_bin() << " and PostgreSQL through PGHOST/PGPORT";
            GTEST_SKIP() << "needs the tool (scripts/test installs it into " << tools_bin()
                         << ") and PostgreSQL (scripts/test starts one)";
        }
    }

    // Must run before the call under test. It starts the fake, then writes a profile pointing the
    // tool's API and dashboard at it. project_host keeps derived addresses in the supabase.co
    // form. Each set() is a ScopedEnv undone in TearDown, newest first.
    void serve_for_tool(json config)
    {
        serve_api(std::move(config));
        write_file(m_dir / "profile.yaml",
                   "name: tallox-test\n"
                   "api_url: "
                       + api().url()
                       + "\n"
                         "dashboard_url: "
                       + api().url()
                       + "/dashboard\n"
                         "project_host: supabase.co\n");
        set("PATH", tools_bin().string() + ":" + standins_dir().string() + ":" + std::getenv("PATH"));
        set("SUPABASE_PROFILE", (m_dir / "profile.yaml").string());
        set("SUPABASE_ACCESS_TOKEN", cli_token);
        set("SUPABASE_TELEMETRY_DISABLED", "1");
        set("SUPABASE_NO_UPDATE_NOTIFIER", "1");
        set("DO_NOT_TRACK", "1");
        for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY"})
            set(proxy, m_tripwire.url());
        set("NO_PROXY", "127.0.0.1");
        set("no_proxy", "127.0.0.1");
    }

    // These checks run only when a test served the fake; skipped tests never did. tripped() takes
    // a pending connection from the tripwire. Every logged request must have carried the
    // configured token. The base TearDown goes last to restore the environment.
    void TearDown() override
    {
        if (m_api) {
            EXPECT_FALSE(m_tripwire.tripped()) << "the tool tried to reach a host other than the fake";
            for (const auto& r : api().requests())
                EXPECT_EQ(r["auth"], "ok") << r.dump();
        }
        DatabaseTest::TearDown();
    }

    // Built with the fixture, so it is already listening when serve_for_tool reads its address.
    Tripwire m_tripwire;
};

} // namespace

// The output keeps the service's order, Zed before Ada, without sorting, and renames "ref" to
// "reference".
TEST_F(RealTool, ListsTheProjectsInTheToolsOrder)
{
    serve_for_tool(
        {{"projects", json::array({{{"ref", "zzzref"}, {"name", "Zed"}}, {{"ref", "aaaref"}, {"name", "Ada"}}})}});
    auto listed = call(m_app.app(), "supabase_projects");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->dump(), R"([{"reference":"zzzref","name":"Zed"},{"reference":"aaaref","name":"Ada"}])");
}

// The fake lists service_role before anon; the anon key must be chosen anyway.
TEST_F(RealTool, ReadsTheAnonKeyNeverTheServiceKey)
{
    serve_for_tool({{"projects", json::array({{{"ref", "shopshopshopshopshop"}, {"name", "Shop"}}})},
                    {"keys",
                     {{"shopshopshopshopshop",
                       json::array({{{"name", "service_role"}, {"api_key", "eyJservice"}},
                                    {{"name", "anon"}, {"api_key", "eyJanon"}}})}}}});
    // The tool keeps a folder of its own wherever it runs: never in the
    // app's working folder.
    auto app_cwd = m_dir / "app-cwd";
    stdfs::create_directories(app_cwd);
    auto saved = stdfs::current_path();
    // The working folder is restored before any assertion, so a failing ASSERT cannot leave the
    // process in the temporary folder.
    stdfs::current_path(app_cwd);
    auto creds = call(m_app.app(), "supabase_keys", {{"projectRef", "shopshopshopshopshop"}});
    stdfs::current_path(saved);
    ASSERT_TRUE(creds) << creds.error();
    EXPECT_EQ(creds->dump(), R"({"url":"https://shopshopshopshopshop.supabase.co","anonKey":"eyJanon"})");
    EXPECT_TRUE(stdfs::is_empty(app_cwd));
}

// A 500 on listing must give the prefix followed by some text from the tool, not the prefix alone.
TEST_F(RealTool, AFailureOfTheServiceIsTheToolsOwnFirstLine)
{
    serve_for_tool({{"scripts", {{"projects", {{"status", 500}, {"raw", "database on fire"}}}}}});
    auto listed = call(m_app.app(), "supabase_projects");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("Supabase CLI error: ")) << listed.error();
    EXPECT_NE(listed.error(), "Supabase CLI error: ");
}

// The fake answers the first two key reads with no key. ManualClock records sleeps instead of
// waiting, so the retry shows as two 5-second waits between three key requests.
TEST_F(RealTool, CreatesAProjectWhoseKeyArrivesOnTheThirdTry)
{
    clocks::ManualClock clock;
    serve_for_tool({{"keys_empty_calls", 2}});
    auto created = call(m_app.app(), "supabase_create", {{"name", "Corner Shop"}});
    ASSERT_TRUE(created) << created.error();

    auto requests = api().requests();
    auto made = std::find_if(requests.begin(), requests.end(), [](const json& r) { return r["route"] == "create"; });
    ASSERT_NE(made, requests.end());
    EXPECT_EQ((*made)["body"]["name"], "Corner Shop");
    EXPECT_EQ((*made)["body"]["db_pass"], "hex36");
    EXPECT_EQ((*made)["body"]["region"], "us-east-1");
    EXPECT_EQ((*made)["body"]["organization_slug"], "org-1");

    auto listed = call(m_app.app(), "supabase_projects");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    // The fake chooses the new project's reference, so it is read back from the listing before the
    // url and key are checked.
    std::string ref = (*listed)[0]["reference"];
    EXPECT_EQ((*created)["url"], "https://" + ref + ".supabase.co");
    EXPECT_EQ((*created)["anonKey"], "anon-key-" + ref);
    EXPECT_TRUE(std::regex_match((*created)["dbPassword"].get<std::string>(), std::regex("[0-9a-f]{36}")));
    EXPECT_EQ(clock.sleeps(), std::vector<clocks::Duration>(2, 5s));
    size_t key_calls =
        std::count_if(requests.begin(), requests.end(), [](const json& r) { return r["route"] == "keys"; });
    EXPECT_EQ(key_calls, 3u);
}

// The query endpoint runs SQL in real PostgreSQL, so reading information_schema afterwards shows
// that both tables exist. This login is encoded without a trailing newline.
TEST_F(RealTool, ProvisioningCreatesTheTablesInPostgres)
{
    serve_for_tool({{"projects", json::array({{{"ref", "shopshopshopshopshop"}, {"name", "Shop"}}})}});
    store_cli_login("go-keyring-base64:" + base64::encode(cli_token));
    auto id = project_with("create table notes (id serial primary key, body text not null);\n"
                           "create table tags (note_id int references notes(id), tag text);\n",
                           "https://shopshopshopshopshop.supabase.co");
    auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->dump(), R"({"applied":true,"statements":2})");

    auto tables = api().query("shopshopshopshopshop",
                              "select table_name from information_schema.tables "
                              "where table_schema = 'public' order by table_name");
    EXPECT_EQ(tables, json::parse(R"([{"table_name":"notes"},{"table_name":"tags"}])"));
}

// The second statement is misspelt. The error must carry PostgreSQL's own syntax message after the
// setup_failed wording.
TEST_F(RealTool, ABadSchemaAnswersPostgresOwnError)
{
    serve_for_tool({{"projects", json::array({{{"ref", "shopshopshopshopshop"}, {"name", "Shop"}}})}});
    store_cli_login(cli_token);
    auto id = project_with("create table ok (id int);\ncreat table broken (id int);",
                           "https://shopshopshopshopshop.supabase.co");
    auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Supabase couldn't set up the database: ERROR:  syntax error at or near "
                                            "\"creat\""))
        << outcome.error();
    // One statement string runs as one transaction: nothing was applied.
    EXPECT_EQ(api().query("shopshopshopshopshop",
                          "select count(*) as n from information_schema.tables where table_name = 'ok'"),
              json::parse(R"([{"n":"0"}])"));
}

// The query script answers 403 and then 201, so the first provision is refused and the second
// succeeds. The refusal text, the fake's log, every event, and every regular file under the app's
// data folder and the private home are then searched. The password, stored through set_env, must
// appear in none of them.
TEST_F(RealTool, NoTokenOrPasswordInAnyMessageEventOrStoredFile)
{
    clocks::ManualClock clock;
    serve_for_tool(
        {{"projects", json::array({{{"ref", "shopshopshopshopshop"}, {"name", "Shop"}}})},
         {"scripts", {{"query", json::array({{{"status", 403}, {"json", {{"message", "no"}}}}, {{"status", 201}}})}}}});
    store_cli_login(cli_token);
    auto created = call(m_app.app(), "supabase_create", {{"name", "Shop"}});
    ASSERT_TRUE(created) << created.error();
    const std::string password = (*created)["dbPassword"];
    auto id = project_with("select 1;", "https://shopshopshopshopshop.supabase.co");
    ASSERT_TRUE(
        call(m_app.app(), "set_env", {{"projectId", id}, {"key", "SUPABASE_DB_PASSWORD"}, {"value", password}}));
    auto refused = call(m_app.app(), "provision_supabase", {{"projectId", id}});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(call(m_app.app(), "provision_supabase", {{"projectId", id}}));

    std::vector<std::string> places = {refused.error(), api().log_text()};
    for (const auto& [name, payload] : m_app.events())
        places.push_back(name + payload.dump());
    for (const auto& root : {m_app.data_dir(), m_dir / "home"})
        for (const auto& entry : stdfs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                places.push_back(entry.path().string() + "\n" + read_file(entry.path()));
    for (const auto& text : places) {
        EXPECT_EQ(text.find(cli_token), std::string::npos) << text.substr(0, 200);
        EXPECT_EQ(text.find(password), std::string::npos) << text.substr(0, 200);
    }
}
