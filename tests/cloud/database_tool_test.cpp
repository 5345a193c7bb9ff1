// The database projects through a scripted stand-in for the provider's tool:
// the messages for each way the tool can fail or answer oddly.

#include "database_env.h"

#include "cloud/database.h"
#include "cloud/database_texts.h"
#include "platform/clocks.h"

#include <regex>
#include <set>
#include <tuple>

using namespace database_test;
using namespace std::chrono_literals;

namespace {

json fails(const std::string& stderr_text, int exit = 1)
{
    return {{"exit", exit}, {"stderr", stderr_text}};
}
// Builds a scripted successful answer that holds only standard output.
json prints(const std::string& stdout_text)
{
    return {{"stdout", stdout_text}};
}

// A command run without the tool is expected to fail with exactly this text: the missing-tool
// notice, a newline, then the install guide.
const std::string missing_tool = std::string(database::texts::cli_missing) + "\n" + config::supabase_cli_guide;

class DatabaseTool : public DatabaseTest { };

} // namespace

// The cases show how stderr is worded. Text about a missing token, a 401 or not being logged in
// becomes cli_logged_out, whatever its letter case. Any other text gets the prefix plus the first
// line that is not blank, trimmed. Empty or whitespace-only stderr leaves just the prefix. The
// base64 case carries bytes that are not UTF-8. Its expected text has EF BF BD, the UTF-8 form of
// U+FFFD, in their place, and exit 3 is worded the same as exit 1.
TEST_F(DatabaseTool, FailuresAreWordedFromTheFirstNonBlankLineOfStandardError)
{
    struct Case {
        json answer;
        std::string message;
    };
    const Case cases[] = {
        {fails("Access TOKEN not provided. Supply an access token by running supabase login.\n"),
         std::string(database::texts::cli_logged_out)},
        {fails("401 Unauthorized\n"), std::string(database::texts::cli_logged_out)},
        {fails("You are NOT LOGGED in\n"), std::string(database::texts::cli_logged_out)},
        {fails(""), "Supabase CLI error: "},
        {fails(" \r\n\t\r\n"), "Supabase CLI error: "},
        {fails("\r\n   \r\n  failed to reach the API  \r\nsecond line\r\n"),
         "Supabase CLI error: failed to reach the API"},
        {{{"exit", 3}, {"stderr_base64", "YmFkIP8gYnl0ZQo="}}, "Supabase CLI error: bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each pass rescripts "projects list", so the listing sees only this case's answer.
        script_tool({{"projects list", c.answer}});
        auto listed = call(m_app.app(), "supabase_projects");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), c.message);
    }
}

TEST_F(DatabaseTool, WithoutTheToolEveryToolCommandSaysHowToInstallIt)
{
    set("PATH", standins_dir().string());
    const std::pair<std::string, json> calls[] = {
        {"supabase_projects", json::object()},
        {"supabase_keys", {{"projectRef", "abcdefghij"}}},
        {"supabase_create", {{"name", "Shop"}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto answer = call(m_app.app(), name, args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), missing_tool);
    }
}

// The first case is the only readable listing. Unknown fields are ignored, even when they repeat
// keys inside themselves. The answer keeps the tool's order, renames ref to reference and drops
// everything else. Each failing case appends its detail to unreadable_projects, naming the field
// and the element index where there is one.
TEST_F(DatabaseTool, ListingIsReadStrictly)
{
    struct Case {
        std::string output;
        std::string message; // empty: read
    };
    const Case cases[] = {
        {R"([{"ref":"bbb","name":"Second","extra":{"ref":1,"ref":2}},{"name":"First","ref":"aaa"}])", ""},
        {R"([{"ref":"aaa","name":"Shop"},{"ref":"bbb"}])", "missing field `name` at element 1"},
        {R"([{"ref":"aaa","name":"Shop","name":"Other"}])", "duplicate field `name`"},
        {R"([{"ref":7,"name":"Shop"}])", "invalid type: integer, expected a string for `ref` at element 0"},
        {R"({"ref":"aaa","name":"Shop"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        script_tool({{"projects list", prints(c.output)}});
        auto listed = call(m_app.app(), "supabase_projects");
        if (c.message.empty()) {
            ASSERT_TRUE(listed) << listed.error();
            EXPECT_EQ(listed->dump(), R"([{"reference":"bbb","name":"Second"},{"reference":"aaa","name":"First"}])");
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), std::string(database::texts::unreadable_projects) + c.message);
        }
    }
    // Output that is not JSON is checked by prefix alone, since the parser's wording after "parse
    // error" is not pinned.
    script_tool({{"projects list", prints("not json")}});
    auto garbled = call(m_app.app(), "supabase_projects");
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().starts_with(std::string(database::texts::unreadable_projects) + "parse error"))
        << garbled.error();
    EXPECT_EQ(tool_calls().back(), json({"projects", "list", "-o", "json"}));
}

// The output is given in base64 so that it can carry a byte that is not UTF-8. The name is read
// with U+FFFD in that byte's place instead of failing the listing.
TEST_F(DatabaseTool, NamesNonUtf8OutputWithReplacements)
{
    // [{"ref":"r","name":"caf\xe9"}]
    script_tool({{"projects list", {{"stdout_base64", "W3sicmVmIjoiciIsIm5hbWUiOiJjYWbpIn1d"}}}});
    auto listed = call(m_app.app(), "supabase_projects");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)[0]["name"], "caf\xef\xbf\xbd");
}

// The cases trace the order of choice. A non-empty anon key wins first, wherever it sits. Next
// comes a non-empty publishable key, then the first non-empty key under any other name. Keys named
// service_role or secret are passed over, and so is any value starting sb_secret_, even under
// publishable. A list holding only such keys gives "". Names match exactly, so "Anon" and "anon "
// count as other names and lose to publishable.
TEST(DatabaseKeys, ClientKeyChoice)
{
    using K = database::CliApiKey;
    struct Case {
        const char* label;
        std::vector<K> keys;
        std::string chosen;
    };
    const Case cases[] = {
        {"anon wins over keys before it",
         {{"publishable", "sb_publishable_1"}, {"other", "o"}, {"anon", "eyJanon"}},
         "eyJanon"},
        {"an empty anon is passed over for publishable",
         {{"anon", ""}, {"publishable", "sb_publishable_1"}},
         "sb_publishable_1"},
        {"else the first non-empty of any name", {{"x", ""}, {"custom", "c1"}, {"other", "c2"}}, "c1"},
        {"a server-side key is never chosen",
         {{"service_role", "eyJsvc"}, {"secret", "s"}, {"default", "sb_secret_abc"}, {"custom", "c"}},
         "c"},
        {"only server-side keys give none", {{"service_role", "eyJsvc"}, {"publishable", "sb_secret_x"}}, ""},
        {"no keys", {}, ""},
        {"names are exact", {{"Anon", "a1"}, {"anon ", "a2"}, {"publishable", "p"}}, "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(database::choose_key(c.keys), c.chosen);
    }
}

TEST_F(DatabaseTool, KeysAnswerTheProjectAddressAndToleratesUnreadableOutput)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"name":"service_role","api_key":"eyJsvc"},{"name":"anon","api_key":"eyJanon"}])", "eyJanon"},
        {R"([{"name":"anon"},{"name":"publishable","api_key":null},{"name":"x","api_key":"k"}])", "k"},
        {"not json at all", ""},
        {R"([{"name":"anon","api_key":"a","api_key":"b"}])", ""},
        {R"([{"api_key":"a"}])", ""},
    };
    for (const auto& [output, key] : cases) {
        SCOPED_TRACE(output);
        script_tool({{"projects api-keys", prints(output)}});
        auto creds = call(m_app.app(), "supabase_keys", {{"projectRef", "abc.def"}});
        ASSERT_TRUE(creds) << creds.error();
        EXPECT_EQ(creds->dump(), json({{"url", "https://abc.def.supabase.co"}, {"anonKey", key}}).dump());
    }
    EXPECT_EQ(tool_calls().back(), json({"projects", "api-keys", "--project-ref", "abc.def", "-o", "json"}));

    script_tool({{"projects api-keys", fails("project not found")}});
    auto failed = call(m_app.app(), "supabase_keys", {{"projectRef", "abc"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Supabase CLI error: project not found");
}

// Values that start with a dash, or that hold a newline, escape or carriage return, are refused
// with the command's own message. The script would let real calls succeed, so the empty call log
// shows that each refusal comes before the tool runs.
TEST_F(DatabaseTool, ValuesThatWouldReadAsOptionsNeverReachTheTool)
{
    script_tool({{"projects api-keys", prints("[]")}, {"orgs list", prints(R"([{"id":"org"}])")}});
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"supabase_keys", "projectRef", "--help"},
        {"supabase_keys", "projectRef", "-o"},
        {"supabase_keys", "projectRef", "abc\ndef"},
        {"supabase_create", "name", "--help"},
        {"supabase_create", "name", "-"},
        {"supabase_create", "name", "Shop\x1b[2J"},
        {"supabase_create", "name", "Shop\r"},
    };
    for (const auto& [command, key, value] : cases) {
        SCOPED_TRACE(value);
        auto answer = call(m_app.app(), command, {{key, value}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
                  command == "supabase_keys" ? std::string(database::texts::bad_reference)
                                             : std::string(database::texts::bad_name));
    }
    EXPECT_TRUE(tool_calls().empty());
}

// Creation lists orgs before it creates, so each case scripts orgs list and, where it gets that
// far, projects create. A tool failure while listing orgs reads as logged out. A create answer
// with neither ref nor id, one that is not an object, or one that repeats a key is a read error. A
// failing create keeps the first non-blank stderr line.
TEST_F(DatabaseTool, CreationFailures)
{
    const json orgs = prints(R"([{"id":"org-1"},{"id":"org-2"}])");
    struct Case {
        const char* label;
        json answers;
        std::string message;
    };
    const Case cases[] = {
        {"orgs unreadable",
         {{"orgs list", prints(R"([{"name":"x"}])")}},
         "Couldn't read your Supabase orgs: missing field `id` at element 0"},
        {"no org", {{"orgs list", prints("[]")}}, std::string(database::texts::no_org)},
        {"orgs tool failure", {{"orgs list", fails("token expired")}}, std::string(database::texts::cli_logged_out)},
        {"neither ref nor id",
         {{"orgs list", orgs}, {"projects create", prints(R"({"name":"Shop"})")}},
         std::string(database::texts::no_reference)},
        {"answer not an object",
         {{"orgs list", orgs}, {"projects create", prints("[]")}},
         "Couldn't read the new project: invalid type: sequence, expected struct CreatedProject"},
        {"repeated ref",
         {{"orgs list", orgs}, {"projects create", prints(R"({"ref":"a","ref":"b"})")}},
         "Couldn't read the new project: duplicate field `ref`"},
        {"creation failure",
         {{"orgs list", orgs}, {"projects create", fails("\nQuota exceeded for org-1\n")}},
         "Supabase CLI error: Quota exceeded for org-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        script_tool(c.answers);
        auto created = call(m_app.app(), "supabase_create", {{"name", "Shop"}});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.message);
    }
}

// ManualClock records sleeps instead of waiting. The create answer has only id, which serves as
// the reference. The key command answers in turn with a failure, an empty list, then an anon key.
// That gives three attempts with a 5 s sleep after each of the two without a key, and five tool
// calls in all. The answer's keys must come in the order url, anonKey, dbPassword.
TEST_F(DatabaseTool, CreationWithOnlyAnIdWaitsForTheKeyAndNeverGivesUpTheProject)
{
    clocks::ManualClock clock;
    script_tool({{"orgs list", prints(R"([{"id":"org-1"},{"id":"org-2"}])")},
                 {"projects create", prints(R"({"id":"newref","name":"Shop"})")},
                 {"projects api-keys",
                  json::array({fails("not ready"), prints("[]"), prints(R"([{"name":"anon","api_key":"eyJnew"}])")})}});
    auto created = call(m_app.app(), "supabase_create", {{"name", "My Shop"}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["url"], "https://newref.supabase.co");
    EXPECT_EQ((*created)["anonKey"], "eyJnew");
    std::string password = (*created)["dbPassword"];
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{36}"))) << password;
    EXPECT_EQ(std::vector<std::string>({"url", "anonKey", "dbPassword"}), [&] {
        std::vector<std::string> keys;
        for (auto& [k, v] : created->items())
            keys.push_back(k);
        return keys;
    }());
    EXPECT_EQ(clock.sleeps(), std::vector<clocks::Duration>(2, 5s));

    auto calls = tool_calls();
    ASSERT_EQ(calls.size(), 5u);
    // The first org is used, and "My Shop" travels as one argument. The password slot holds the
    // literal hex36, not the dbPassword value.
    EXPECT_EQ(calls[1],
              json({"projects", "create", "My Shop", "--org-id", "org-1", "--db-password", "hex36", "--region",
                    "us-east-1", "-o", "json"}));
    EXPECT_EQ(calls[2], json({"projects", "api-keys", "--project-ref", "newref", "-o", "json"}));
}

// When both ref and id come back, ref becomes the reference. Only a service_role key arrives, so
// no client key is found. The counts show 18 key attempts, each followed by a 5 s sleep, and the
// project is still answered with an empty anonKey.
TEST_F(DatabaseTool, AKeyThatNeverArrivesStillAnswersTheProject)
{
    clocks::ManualClock clock;
    script_tool({{"orgs list", prints(R"([{"id":"org-1"}])")},
                 {"projects create", prints(R"({"ref":"r1","id":"ignored"})")},
                 {"projects api-keys", prints(R"([{"name":"service_role","api_key":"eyJsvc"}])")}});
    auto created = call(m_app.app(), "supabase_create", {{"name", "Shop"}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["url"], "https://r1.supabase.co");
    EXPECT_EQ((*created)["anonKey"], "");
    EXPECT_EQ(clock.sleeps(), std::vector<clocks::Duration>(18, 5s));
    EXPECT_EQ(tool_calls().size(), 2u + 18u);
}

// The script sits ahead of the rest of PATH. It answers orgs list; for any other command it writes
// its own arguments to stderr and exits 1. The error must mask the password as •••• and hold no
// run of 36 hex digits.
TEST_F(DatabaseTool, ThePasswordIsInNoMessageEvenWhenTheToolEchoesIt)
{
    // The stand-in cannot know the password; a wrapper that prints its own
    // arguments on failure can.
    auto bin = m_dir / "echo-bin";
    write_file(bin / "supabase",
               "#!/bin/sh\n"
               "case \"$1 $2\" in\n"
               "'orgs list') echo '[{\"id\":\"org-1\"}]' ;;\n"
               "*) echo \"invalid arguments: $*\" >&2; exit 1 ;;\n"
               "esac\n",
               0755);
    set("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto created = call(m_app.app(), "supabase_create", {{"name", "Shop"}});
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("Supabase CLI error: invalid arguments: projects create Shop --org-id "
                                            "org-1 --db-password ••••"))
        << created.error();
    EXPECT_FALSE(std::regex_search(created.error(), std::regex("[0-9a-f]{36}"))) << created.error();
}

// Each of twenty calls must give 36 lower-case hex digits, and the set must end with 20 entries,
// so none repeats.
TEST(DatabasePassword, ThirtySixLowerCaseHexDigitsFreshEachTime)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto password = database::new_db_password();
        ASSERT_TRUE(password) << password.error();
        EXPECT_TRUE(std::regex_match(*password, std::regex("[0-9a-f]{36}"))) << *password;
        seen.insert(*password);
    }
    EXPECT_EQ(seen.size(), 20u);
}
