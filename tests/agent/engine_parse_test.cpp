#include "agent/engine_parse.h"

#include "test_support.h"

#include <gtest/gtest.h>

using namespace engine;
using engine::parse::read_answer;
using engine::parse::read_claude_result;
using engine::parse::read_failure;

namespace {

struct AnswerCase {
    std::string name;
    std::string out;
    std::string text;
    std::optional<std::string> session;
    std::optional<Usage> usage;
};

void expect_answers(Engine engine, const std::vector<AnswerCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = read_answer(engine, c.out);
        EXPECT_EQ(run.text, c.text);
        EXPECT_EQ(run.session_id, c.session);
        EXPECT_EQ(run.usage, c.usage);
    }
}

const std::string full_result =
    R"({"type":"result","subtype":"success","result":"  Built it.  ","session_id":"s-1","total_cost_usd":0.42,"num_turns":7,)"
    R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})";

TEST(ClaudeAnswer, ReadsTheLastResultEventWithItsFallbacks)
{
    expect_answers(
        Engine::ClaudeCode,
        {
            {"full event after other events",
             "{\"type\":\"system\"}\r\n{\"type\":\"assistant\"}\n" + full_result + "\n", "  Built it.  ", "s-1",
             Usage{130, 5, 0.42, 7}},
            {"no usage gives no usage, even with a cost",
             R"({"type":"result","result":"ok","session_id":"s","total_cost_usd":1.5})", "ok", "s", std::nullopt},
            {"usage without cost or turns counts them 0",
             R"({"type":"result","result":"ok","usage":{"output_tokens":3}})", "ok", std::nullopt, Usage{0, 3, 0, 0}},
            {"nulls count as missing",
             R"({"type":"result","result":"ok","session_id":null,"total_cost_usd":null,"num_turns":null,"usage":null})",
             "ok", std::nullopt, std::nullopt},
            {"a later unreadable result falls back to the one before",
             "{\"type\":\"result\",\"result\":\"first\",\"session_id\":\"a\"}\n{"
             "\"type\":\"result\",\"num_turns\":-1,"
             "\"result\":\"x\"}",
             "first", "a", std::nullopt},
            {"result without `result` is skipped; whole output is the answer",
             R"({"type":"result","session_id":"s-2"})", R"({"type":"result","session_id":"s-2"})", std::nullopt,
             std::nullopt},
            {"whole output as one record", "{\"result\":\"multi\",\n \"session_id\":\"s-3\"}\n", "multi", "s-3",
             std::nullopt},
            {"plain text", "  just words \n", "just words", std::nullopt, std::nullopt},
            {"empty", "", "", std::nullopt, std::nullopt},
        });
}

TEST(ClaudeResultRecord, DuplicateKeysAndWrongTypesAreUnreadable)
{
    struct Case {
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {R"({"result":"a","unknown":{"x":1,"x":2},"zz":[1,{"k":1,"k":2}]})", true},
        {R"({"result":"a","result":"b"})", false},
        {R"({"result":"a","session_id":"s","session_id":"t"})", false},
        {R"({"result":"a","usage":{"input_tokens":1,"input_tokens":2}})", false},
        {R"({"result":"a","usage":{"input_tokens":-1}})", false},
        {R"({"result":"a","usage":{"input_tokens":null}})", false},
        {R"({"result":"a","usage":{"input_tokens":1.5}})", false},
        {R"({"result":"a","usage":[]})", false},
        {R"({"result":"a","num_turns":4294967296})", false},
        {R"({"result":"a","num_turns":4294967295})", true},
        {R"({"result":"a","num_turns":2.0})", false},
        {R"({"result":"a","total_cost_usd":"1"})", false},
        {R"({"result":"a","total_cost_usd":3})", true},
        {R"({"result":"a","session_id":5})", false},
        {R"({"result":null})", false},
        {R"({"session_id":"s"})", false},
        {R"(["a"])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_claude_result(c.text).has_value(), c.readable);
    }
}

TEST(CodexAnswer, IsTheTrimmedOutputWithoutSessionOrUsage)
{
    expect_answers(Engine::Codex,
                   {
                       {"trimmed", "\n  Added a list.\nAnd a detail view.  \n", "Added a list.\nAnd a detail view.",
                        std::nullopt, std::nullopt},
                       {"a result event is just text", full_result, full_result, std::nullopt, std::nullopt},
                   });
}

TEST(GrokAnswer, JoinsTextEventsAndKeepsTheLastEnd)
{
    expect_answers(
        Engine::Grok,
        {
            {"text events and end",
             "{\"type\":\"text\",\"data\":\" "
             "Hel\"}\n{\"type\":\"text\",\"data\":\"lo "
             "\"}\r\n{\"type\":\"end\",\"sessionId\":\"g-1\",\"stopReason\":"
             "\"EndTurn\"}\n",
             "Hello", "g-1", std::nullopt},
            {"a later end without id clears the id",
             "{\"type\":\"text\",\"data\":\"x\"}\n{\"type\":\"end\","
             "\"sessionId\":\"g-1\"}\n{\"type\":\"end\"}",
             "x", std::nullopt, std::nullopt},
            {"only an end", R"({"type":"end","sessionId":"g-2"})", "", "g-2", std::nullopt},
            {"one object with text and sessionId", "{\"text\":\"  Made it \",\"sessionId\":\"g-3\"}\n", "Made it",
             "g-3", std::nullopt},
            {"one object without text", R"({"sessionId":"g-4"})", R"({"sessionId":"g-4"})", "g-4", std::nullopt},
            {"not JSON", "  hello there \n", "hello there", std::nullopt, std::nullopt},
            {"non-string data is skipped", "{\"type\":\"text\",\"data\":5}\nplain",
             "{\"type\":\"text\",\"data\":5}\nplain", std::nullopt, std::nullopt},
        });
}

TEST(FailureMessage, EachEnginesFirstHitWins)
{
    struct Case {
        Engine engine;
        std::string out;
        std::string err;
        std::string message;
    };
    const Case cases[] = {
        {Engine::ClaudeCode, "{\"type\":\"result\",\"result\":\"  API Error: 500  \"}\n", "noise", "API Error: 500"},
        {Engine::ClaudeCode, "{\"type\":\"result\",\"result\":\" \",\"error\":\" bad model \"}", "noise", "bad model"},
        {Engine::ClaudeCode,
         "{\"type\":\"result\",\"error\":\"older\"}\n{\"type\":\"result\","
         "\"result\":\"\"}",
         "", "older"},
        {Engine::ClaudeCode, "{\"type\":\"result\"}\nlast out line\n", "first\n  last err line \n\n", "last err line"},
        {Engine::ClaudeCode, "out one\n  out two  \n", "  \n", "out two"},
        {Engine::ClaudeCode, "", "", "claude failed"},
        // An early failure states itself in `errors` only.
        {Engine::ClaudeCode,
         "{\"type\":\"result\",\"errors\":[\" No conversation found "
         "\",5,\"second\"]}",
         "", "No conversation found; second"},
        {Engine::ClaudeCode, "{\"type\":\"result\",\"result\":\"said\",\"errors\":[\"listed\"]}", "", "said"},
        // A raw event is never the message.
        {Engine::ClaudeCode,
         "plain "
         "words\n{\"type\":\"system\",\"subtype\":\"init\",\"apiKeySource\":"
         "\"none\"}\n",
         "", "plain words"},
        {Engine::ClaudeCode, "{\"type\":\"system\",\"subtype\":\"init\"}\n", "", "claude failed"},
        {Engine::Codex, "answer line\n\n", "err line\n", "answer line"},
        {Engine::Codex, "  \n", "  err only  \n", "err only"},
        {Engine::Codex, "", "", ""},
        {Engine::Grok,
         "{\"type\":\"text\",\"data\":\" partial "
         "\"}\n{\"type\":\"end\",\"stopReason\":\"Error\"}",
         "err", "partial"},
        {Engine::Grok, "{\"type\":\"end\",\"stopReason\":\"MaxTokens\"}", "  err text \n", "err text"},
        {Engine::Grok, "{\"type\":\"end\",\"stopReason\":\"MaxTokens\"}", "", "Grok stopped: MaxTokens"},
        {Engine::Grok, "{\"type\":\"end\",\"stopReason\":\"EndTurn\"}", "", "grok failed"},
        {Engine::Grok, "", "", "grok failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.engine)) + ": " + c.out + " | " + c.err);
        EXPECT_EQ(read_failure(c.engine, c.out, c.err), c.message);
    }
}

TEST(FailureMessage, TimeLimitNoteIsTheMessageWhenNothingBetterIsThere)
{
    const std::string note = "\ntallox: this step ran past 20 minutes and was stopped.";
    const std::string sentence = "tallox: this step ran past 20 minutes and was stopped.";
    EXPECT_EQ(read_failure(Engine::ClaudeCode, "{\"type\":\"assistant\"}\n", "warming up" + note), sentence);
    EXPECT_EQ(read_failure(Engine::Grok, "", note), sentence);
    EXPECT_EQ(read_failure(Engine::Codex, "", note), sentence);
    EXPECT_EQ(read_failure(Engine::Codex, "still working\n", note), "still working");
}

// What real agents printed for each kind of failure, captured from the pinned
// tools against the fake model service (Claude Code's events cut down to the
// keys that matter; temporary paths and the port replaced).
TEST(FailureClassification, RealAgentOutputs)
{
    auto cases = json::parse(
        testing_support::read_file(testing_support::source_dir() / "tests/agent/fixtures/real_agent_failures.json"));
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto engine = *from_name(c["engine"].get<std::string>());
        auto out = c["out"].get<std::string>();
        auto err = c["err"].get<std::string>();
        auto text = engine::parse::failure_text(engine, out, err);
        EXPECT_EQ(is_setup_failure(text), c["setup"].get<bool>()) << text;
        EXPECT_EQ(retry::is_transient_failure(text), c["transient"].get<bool>()) << text;
        auto message = read_failure(engine, out, err);
        EXPECT_FALSE(message.empty());
        EXPECT_FALSE(message.starts_with("{")) << message;
    }
}

TEST(FailureClassification, OnlyTheFailureIsRead)
{
    struct Case {
        std::string name;
        Engine engine;
        std::string out;
        std::string err;
        bool setup;
        bool transient;
    };
    const std::string init =
        R"({"type":"system","subtype":"init","session_id":"a4290c1e","apiKeySource":"/login managed key"})";
    const Case cases[] = {
        {"the init event is a status line", Engine::ClaudeCode,
         init
             + "\n{\"type\":\"result\",\"is_error\":true,\"result\":\"API "
               "Error: 529 Overloaded\"}\n",
         "", false, true},
        {"so are retry notices", Engine::ClaudeCode,
         "{\"type\":\"system\",\"subtype\":\"api_retry\",\"error\":\"rate_"
         "limit\",\"error_status\":429}\n"
         "{\"type\":\"result\",\"result\":\"Model not found\"}\n",
         "", false, false},
        {"the agent's own words are not its failure", Engine::ClaudeCode,
         "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
         "\"text\":\"Adding the login "
         "screen\"}]}}\n"
         "{\"type\":\"result\",\"result\":\"Model not found\"}\n",
         "", false, false},
        {"a request's error code counts", Engine::ClaudeCode,
         "{\"type\":\"assistant\",\"error\":\"authentication_failed\","
         "\"message\":{\"content\":[]}}\n"
         "{\"type\":\"result\",\"result\":\"Could not continue\"}\n",
         "", true, false},
        {"read as words", Engine::ClaudeCode,
         "{\"type\":\"assistant\",\"error\":\"server_error\",\"message\":{"
         "\"content\":[]}}\n"
         "{\"type\":\"result\",\"result\":\"API Error: ECONNREFUSED\"}\n",
         "", false, true},
        {"standard error counts", Engine::ClaudeCode, "", "warming up\nNot logged in\nbye", true, false},
        {"Codex's echoed prompt is not its failure", Engine::Codex, "",
         "user\nAdd a login screen with an API key field\nERROR: unexpected "
         "status 503 Service Unavailable",
         false, true},
        {"every ERROR line counts", Engine::Codex, "", "ERROR: unexpected status 401 Unauthorized\nshutting down", true,
         false},
        {"Grok's standard error counts", Engine::Grok, "{\"type\":\"end\",\"stopReason\":\"Error\"}",
         "429 Too Many Requests", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = engine::parse::failure_text(c.engine, c.out, c.err);
        EXPECT_EQ(is_setup_failure(text), c.setup) << text;
        EXPECT_EQ(retry::is_transient_failure(text), c.transient) << text;
    }
}

} // namespace
