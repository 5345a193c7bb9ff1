// Applying the agent's schema to the app's database through the management
// service: what is read, what is sent, and the message for each failure. The
// service's answers are scripted here; the real PostgreSQL road is in
// database_real_tool_test.cpp.

#include "database_env.h"

#include "cloud/database_provision.h"
#include "cloud/database_texts.h"

#include <sys/stat.h>

#include <functional>

using namespace database_test;

namespace {

// Two statements followed by three blank lines; the success test expects the body to carry this
// text with only the trailing whitespace removed, keeping the blank line between the statements,
// and a count of 2.
const std::string schema = "create table notes (id int);\n\ncreate table tags (id int);\n\n\n";

// One scripted reply for the fake service: an HTTP status with a JSON body. answer_raw below gives
// the same status with a plain-text body, for replies that are not JSON.
json answer(int status, json body)
{
    return {{"status", status}, {"json", std::move(body)}};
}
json answer_raw(int status, std::string body)
{
    return {{"status", status}, {"raw", std::move(body)}, {"content_type", "text/plain"}};
}

// Each test gets a fresh fake service that knows one project, "shopref", and whose query endpoint
// answers 201 with an empty array, so provisioning succeeds unless a test scripts another reply.
class Provision : public DatabaseTest {
protected:
    void SetUp() override
    {
        serve_api({{"projects", json::array({{{"ref", "shopref"}, {"name", "Shop"}}})},
                   {"scripts", {{"query", answer(201, json::array())}}}});
    }
};

} // namespace

// The count splits on semicolons without reading SQL. A quoted semicolon still splits ('a;b' gives
// 2), a comment ending in one gives 1, empty pieces from ";;" add nothing, and whitespace-only
// text gives 0.
TEST(ProvisionCount, StatementsArePiecesBetweenSemicolons)
{
    const std::pair<std::string, size_t> cases[] = {
        {"create table a (x int);\ncreate table b (x int);", 2},
        {"create table a (x int);;create table b (x int)", 2},
        {"select 1", 1},
        {"  \n\t ", 0},
        {"", 0},
        {"insert into t values ('a;b');", 2},
        {"-- only a comment;", 1},
        {";;;", 0},
    };
    for (const auto& [sql, count] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(provision::count_statements(sql), count);
    }
}

// Only the host matters. Surrounding whitespace, any number of scheme prefixes, and the path and
// query are dropped, and the reference is what precedes a lowercase ".supabase.co" that ends the
// host. Dots inside survive ("a.b"). An empty label, capitals, another domain or more host after
// the suffix give nullopt.
TEST(ProvisionUrl, TheReferenceComesFromTheHostAlone)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://abcdef.supabase.co", "abcdef"},
        {"https://abcdef.supabase.co/rest/v1?x=1", "abcdef"},
        {"abcdef.supabase.co", "abcdef"},
        {"  https://abcdef.supabase.co \n", "abcdef"},
        {"https://https://http://abcdef.supabase.co", "abcdef"},
        {"https://a.b.supabase.co", "a.b"},
        {"https://abcdef.example.com", std::nullopt},
        {"https://supabase.co", std::nullopt},
        {"https://.supabase.co", std::nullopt},
        {"https://ABCDEF.SUPABASE.CO", std::nullopt},
        {"https://abcdef.supabase.co.evil.test", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, ref] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(provision::reference_from_url(url), ref);
    }
}

// A value is trimmed and, if it has the go-keyring-base64 prefix, decoded and trimmed again. A
// bare prefix or an empty value is not an error and yields an empty token.
TEST(ProvisionToken, KeychainValuesAndTheirPrefix)
{
    const std::pair<std::string, std::string> read[] = {
        {"sbp_plain\n", "sbp_plain"},
        {"go-keyring-base64:c2JwX2VuY29kZWQK", "sbp_encoded"}, // "sbp_encoded\n"
        {"  go-keyring-base64:  c2JwX2VuY29kZWQ=  \n", "sbp_encoded"},
        {"go-keyring-base64:", ""},
        {"", ""},
    };
    for (const auto& [value, token] : read) {
        SCOPED_TRACE(value);
        auto got = provision::token_from_item(value);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, token);
    }
    // The decoder's complaint names where, never what: the character is part
    // of the token.
    const std::pair<std::string, std::string> refused[] = {
        {"go-keyring-base64:c2Jw$X2Vu", "invalid character at offset 4"},
        {"go-keyring-base64:c2JwX2VuY29kZWQ", "invalid length 15 (not a multiple of 4)"},
        {"go-keyring-base64:c2JwX2VuY29k=Q==", "invalid padding at offset 12"},
    };
    // The reasons give positions and lengths only: offset 4 is the '$' after the four valid
    // characters "c2Jw", 15 is the length of the unpadded payload, and offset 12 is the '=' that
    // comes before a data character.
    for (const auto& [value, reason] : refused) {
        SCOPED_TRACE(value);
        auto got = provision::token_from_item(value);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), std::string(provision::texts::bad_token) + reason);
    }
}

// The login is stored encoded, with a trailing newline. The fake is configured with cli_token, so
// an "ok" auth in its log means the token was decoded and trimmed before use. The address's
// trailing slash does not change the reference.
TEST_F(Provision, AppliesTheTrimmedSchemaToTheProjectOfTheAddress)
{
    store_cli_login("go-keyring-base64:" + base64::encode(cli_token + "\n"));
    auto id = project_with(schema, "https://shopref.supabase.co/");
    auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->dump(), R"({"applied":true,"statements":2})");

    // Exactly one request: a POST to the query endpoint of the address's reference. The whole
    // schema goes in one "query" field rather than one request per statement.
    auto requests = api().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/v1/projects/shopref/database/query");
    EXPECT_EQ(requests[0]["auth"], "ok");
    EXPECT_EQ(requests[0]["body"], json({{"query", "create table notes (id int);\n\ncreate table tags (id int);"}}));
}

// A missing schema and a whitespace-only one both succeed with nothing applied, even with no
// SUPABASE_URL set. The schema is therefore judged before the address is needed.
TEST_F(Provision, NoSchemaNoRequestEvenWithoutAnAddress)
{
    const std::optional<std::string> schemas[] = {std::nullopt, " \n\t\n"};
    for (const auto& text : schemas) {
        auto id = project_with(text, std::nullopt);
        auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->dump(), R"({"applied":false,"statements":0})");
    }
    EXPECT_TRUE(api().requests().empty());
}

// Each case checks for a login or address problem, and all are caught before anything reaches the
// service. The token-bearing cases also check that the message never contains "sbp_", the token's
// prefix.
TEST_F(Provision, AddressAndLoginFailures)
{
    struct Case {
        const char* label;
        std::optional<std::string> url;
        std::optional<std::string> login;
        std::string message;
    };
    const Case cases[] = {
        {"no address", std::nullopt, cli_token, std::string(provision::texts::no_url)},
        {"another domain", "https://shopref.example.com", cli_token, std::string(provision::texts::bad_url)},
        {"bare domain", "https://supabase.co", cli_token, std::string(provision::texts::bad_url)},
        {"capitals", "https://SHOPREF.SUPABASE.CO", cli_token, std::string(provision::texts::bad_url)},
        {"no keychain item", "https://shopref.supabase.co", std::nullopt, std::string(provision::texts::no_login)},
        {"empty login", "https://shopref.supabase.co", "  \n", std::string(provision::texts::empty_login)},
        {"empty encoded login", "https://shopref.supabase.co",
         "go-keyring-base64:IAo=", std::string(provision::texts::empty_login)},
        {"bad base64", "https://shopref.supabase.co", "go-keyring-base64:c2Jw!X2Vu",
         std::string(provision::texts::bad_token) + "invalid character at offset 4"},
        {"a line break inside the token", "https://shopref.supabase.co",
         "go-keyring-base64:" + base64::encode("sbp_x\r\nX-Injected: 1"),
         std::string(provision::texts::bad_token) + "it holds control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The item is removed before each case so one case's login cannot carry over into the
        // next.
        ASSERT_TRUE(keychain::remove("Supabase CLI", "supabase"));
        if (c.login)
            store_cli_login(*c.login);
        auto id = project_with(schema, c.url);
        auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.message);
        EXPECT_EQ(outcome.error().find("sbp_"), std::string::npos);
    }
    // Across every case, the service logged no request.
    EXPECT_TRUE(api().requests().empty());
}

// The agent can plant anything at the schema's name: what is not a plain file
// of UTF-8 text in the workspace is answered at once, naming the file, and
// nothing is sent.
TEST_F(Provision, ASchemaThatIsNotAPlainTextFileIsRefusedAtOnce)
{
    // A valid login and address, so only the planted schema can cause the failure.
    store_cli_login(cli_token);
    TempDir elsewhere;
    write_file(elsewhere / "secret.sql", "drop table users;");
    const std::string prefix(provision::texts::schema_not_read);
    const std::string link_out = "The path leaves its folder or passes through a link.";
    struct Case {
        const char* label;
        std::function<void(const stdfs::path&)> plant;
        std::string reason;
    };
    // A reader that waited on the pipe or read /dev/zero to its end would never return, so these
    // cases finishing shows such entries are refused without reading them whole.
    const Case cases[] = {
        {"a pipe nobody writes", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "It is not a regular file."},
        {"one Latin-1 byte", [](const stdfs::path& at) { write_file(at, "insert into t values ('caf\xe9');"); },
         "It is not UTF-8 text."},
        {"a link to an endless device", [](const stdfs::path& at) { stdfs::create_symlink("/dev/zero", at); },
         link_out},
        {"a link to a file outside",
         [&](const stdfs::path& at) { stdfs::create_symlink(elsewhere / "secret.sql", at); }, link_out},
        {"a folder of links",
         [&](const stdfs::path& at) {
             // The workspace's supabase folder, still empty, is replaced by a link to the outside
             // folder, which has no schema.sql. The expected reason is the link rule, not a
             // missing file.
             stdfs::remove(at.parent_path());
             stdfs::create_directory_symlink(elsewhere.path(), at.parent_path());
         },
         link_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a new project with no schema. The folder is created before planting
        // because project_with wrote nothing there.
        auto id = project_with(std::nullopt, "https://shopref.supabase.co");
        auto at = *project::store(m_app.app())->project_dir(id) / "workspace" / "supabase" / "schema.sql";
        stdfs::create_directories(at.parent_path());
        c.plant(at);
        auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), prefix + c.reason);
    }
    EXPECT_TRUE(api().requests().empty());
    // Besides sending nothing, the outside file must be left untouched.
    EXPECT_EQ(read_file(elsewhere / "secret.sql"), "drop table users;");
}

// The keychain tool never answers the login read: a failure within the
// keychain's limit, naming it, and nothing is sent.
TEST_F(Provision, ALoginReadThatNeverEndsIsAFailureWithinTheLimit)
{
    // The hang variable targets the find-generic-password read of this login item. The expected
    // error carries `security`'s time-limit text after texts::login_not_read.
    store_cli_login(cli_token);
    auto id = project_with(schema, "https://shopref.supabase.co");
    set("TALLOX_SECURITY_HANG", "find-generic-password:Supabase CLI");
    // The limit holds for the value read before the login read too: long
    // enough for that one on a loaded machine.
    set(keychain::limit_override_env, "10000");
    auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              std::string(provision::texts::login_not_read) + "`security` ran past its time limit and was stopped");
    EXPECT_TRUE(api().requests().empty());
}

// 401 and 403 are worded as not_allowed, followed by the detail and a closing parenthesis; other
// statuses use setup_failed followed by the detail. The detail is the "message" field if it is
// text, else the next field, else the raw body. An empty body or HTML gives the status's own
// meaning instead.
TEST_F(Provision, ServiceAnswersAreWordedWithTheirDetail)
{
    const std::string not_allowed(provision::texts::not_allowed);
    const std::string setup_failed(provision::texts::setup_failed);
    const std::pair<json, std::string> cases[] = {
        {answer(401, {{"message", "Unauthorized"}}), not_allowed + "Unauthorized)"},
        {answer_raw(403, "forbidden for this org"), not_allowed + "forbidden for this org)"},
        {answer(500, {{"message", "ERROR:  relation \"x\" does not exist"}}),
         setup_failed + "ERROR:  relation \"x\" does not exist"},
        {answer_raw(500, "upstream timed out"), setup_failed + "upstream timed out"},
        // Words from the next field when the first is not text; the status's
        // meaning when the body has none.
        {answer(400, {{"message", 7}, {"error", "x"}}), setup_failed + "x"},
        {answer_raw(502, ""), setup_failed + "the service could not be reached"},
        {answer_raw(500, "<html><body>Internal error</body></html>"),
         setup_failed + "the service had an internal error"},
    };
    store_cli_login(cli_token);
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(message);
        // The fake is replaced for each case so each reply is scripted alone. The address has no
        // scheme, which is accepted.
        serve_api(
            {{"projects", json::array({{{"ref", "shopref"}, {"name", "Shop"}}})}, {"scripts", {{"query", reply}}}});
        auto id = project_with(schema, "shopref.supabase.co");
        auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), message);
    }
}

// The reference is percent-encoded into one path segment. An existing '%' is encoded too ("%2F"
// becomes "%252F"). '?', '=' and '#' are encoded, so the logged query stays empty. ".." becomes
// "%2E%2E", so it cannot climb the path. A 404 reply fails each call, but its single request is
// still logged.
TEST_F(Provision, TheReferenceCannotRedirectTheRequest)
{
    store_cli_login(cli_token);
    const std::pair<std::string, std::string> cases[] = {
        {"https://a%2F..%2Fx.supabase.co", "/v1/projects/a%252F..%252Fx/database/query"},
        {"https://x?admin=1#.supabase.co", "/v1/projects/x%3Fadmin%3D1%23/database/query"},
        {"https://...supabase.co", "/v1/projects/%2E%2E/database/query"},
    };
    for (const auto& [url, path] : cases) {
        SCOPED_TRACE(url);
        serve_api({{"scripts", {{"query", answer(404, {{"message", "Project not found"}})}}}});
        auto id = project_with(schema, url);
        auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
        ASSERT_FALSE(outcome);
        auto requests = api().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], path);
        EXPECT_EQ(requests[0]["query"], "");
    }
}

// Port 1 on loopback is expected to refuse. The error is the HTTP client's own text, matched on
// "onnect" so that "Connect" and "connect" both pass.
TEST_F(Provision, AnUnreachableServiceGivesTheClientsText)
{
    store_cli_login(cli_token);
    set(config::supabase_api_env, "http://127.0.0.1:1");
    auto id = project_with(schema, "https://shopref.supabase.co");
    auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("onnect"), std::string::npos) << outcome.error();
}

TEST_F(Provision, WorksWithoutTheToolOnPath)
{
    set("PATH", standins_dir().string());
    store_cli_login(cli_token);
    auto id = project_with("select 1", "https://shopref.supabase.co");
    auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", id}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->dump(), R"({"applied":true,"statements":1})");
}

// A relative id that climbs out of the store is refused before any request.
TEST_F(Provision, RefusesAProjectIdOutsideTheStore)
{
    auto outcome = call(m_app.app(), "provision_supabase", {{"projectId", "../other"}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(api().requests().size(), 0u);
}

// SUPABASE_DB_PASSWORD is dropped from the rendered file: the output with it equals the output
// without it, and a map holding only it renders as an empty map.
TEST(EnvSwiftDatabase, TheDatabasePasswordStaysOutOfTheApp)
{
    EXPECT_EQ(env::render_env_swift({{"SUPABASE_URL", "https://r.supabase.co"},
                                     {"SUPABASE_DB_PASSWORD", "0123abcd"},
                                     {"SUPABASE_ANON_KEY", "eyJanon"}}),
              env::render_env_swift({{"SUPABASE_URL", "https://r.supabase.co"}, {"SUPABASE_ANON_KEY", "eyJanon"}}));
    EXPECT_EQ(env::render_env_swift({{"SUPABASE_DB_PASSWORD", "0123abcd"}}), env::render_env_swift({}));
}
