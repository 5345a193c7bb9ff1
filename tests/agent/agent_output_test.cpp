/*
 * Checks how engine::parse turns an agent process's captured output into an answer, and into a
 * failure message. read_answer takes an Engine and the stdout text and returns the text,
 * session_id and usage; expect_answers runs a table of named rows through it. ClaudeCode output is
 * read as JSON lines in which the last readable result event wins, and read_claude_result decides
 * which single record counts as readable. Codex output is only trimmed, while Grok output joins
 * its text events and keeps its last end event. read_failure picks one message per engine from
 * stdout, then stderr, then a fixed fallback.
 */
#include "agent/agent_output.h"

#include <gtest/gtest.h>

using namespace engine;
using engine::parse::read_answer;
using engine::parse::read_claude_result;
using engine::parse::read_failure;

namespace {

// One table row: out is the raw stdout, and text, session and usage are what read_answer must
// return; std::nullopt means the parser must report the value as absent, not as empty.
struct AnswerCase {
    std::string name;
    std::string out;
    std::string text;
    std::optional<std::string> session;
    std::optional<Usage> usage;
};

// Every row runs under one engine. All three fields are compared, so each row also pins which
// fallback supplied the session and the usage.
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

// A complete result event whose result text keeps its padding. The expected Usage{130, 5, 0.42, 7}
// shows input, cache-read and cache-creation tokens summed (10 + 100 + 20 = 130) beside the 5
// output tokens, the cost and the turn count.
const std::string full_result =
    R"({"type":"result","subtype":"success","result":"  Built it.  ","session_id":"s-1","total_cost_usd":0.42,"num_turns":7,)"
    R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})";

TEST(ClaudeAnswer, ReadsTheLastResultEventWithItsFallbacks)
{
    // The rows pin these rules. CRLF and LF line ends both split events. The result text of an
    // event is kept untrimmed, and only the plain-text fallback is trimmed. Cost or turns without
    // a usage object give no Usage, and missing counts inside usage become 0. A later unreadable
    // event (num_turns -1) leaves the earlier one in charge. A JSON object spread over several
    // lines is read as one record when no single line is a result.
    expect_answers(
        Engine::ClaudeCode,
        {
            {"full event after other events", "{\"type\":\"system\"}\r\n{\"type\":\"assistant\"}\n" + full_result + "\n",
             "  Built it.  ", "s-1", Usage{130, 5, 0.42, 7}},
            {"no usage gives no usage, even with a cost",
             R"({"type":"result","result":"ok","session_id":"s","total_cost_usd":1.5})", "ok", "s", std::nullopt},
            {"usage without cost or turns counts them 0",
             R"({"type":"result","result":"ok","usage":{"output_tokens":3}})", "ok", std::nullopt, Usage{0, 3, 0, 0}},
            {"nulls count as missing",
             R"({"type":"result","result":"ok","session_id":null,"total_cost_usd":null,"num_turns":null,"usage":null})", "ok",
             std::nullopt, std::nullopt},
            {"a later unreadable result falls back to the one before",
             "{\"type\":\"result\",\"result\":\"first\",\"session_id\":\"a\"}\n{\"type\":\"result\",\"num_turns\":-1,\"result\":\"x\"}",
             "first", "a", std::nullopt},
            {"result without `result` is skipped; whole output is the answer",
             R"({"type":"result","session_id":"s-2"})", R"({"type":"result","session_id":"s-2"})", std::nullopt, std::nullopt},
            {"whole output as one record", "{\"result\":\"multi\",\n \"session_id\":\"s-3\"}\n", "multi", "s-3", std::nullopt},
            {"plain text", "  just words \n", "just words", std::nullopt, std::nullopt},
            {"empty", "", "", std::nullopt, std::nullopt},
        });
}

// Duplicate keys matter only in fields the reader uses, so repeats inside unknown fields (even
// nested in arrays) stay readable. Known fields must have their exact type: whole non-negative
// token counts, a num_turns that fits an unsigned 32-bit count (4294967295 passes, one more
// fails), a numeric cost (an integer 3 is accepted), and a string session_id. A present, non-null
// result is required.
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
        // Only whether a record was read is checked here; which values it yields is covered by the
        // answer tests.
        EXPECT_EQ(read_claude_result(c.text).has_value(), c.readable);
    }
}

TEST(CodexAnswer, IsTheTrimmedOutputWithoutSessionOrUsage)
{
    // Codex output is never parsed, so even a full result event comes back verbatim, with no
    // session or usage.
    expect_answers(Engine::Codex, {
                                      {"trimmed", "\n  Added a list.\nAnd a detail view.  \n", "Added a list.\nAnd a detail view.",
                                       std::nullopt, std::nullopt},
                                      {"a result event is just text", full_result, full_result, std::nullopt, std::nullopt},
                                  });
}

TEST(GrokAnswer, JoinsTextEventsAndKeepsTheLastEnd)
{
    // Text events are joined before trimming, so " Hel" + "lo " gives "Hello". A later end event
    // replaces the session, including with none. A single object uses its text field, or else the
    // whole output, but still takes its sessionId. One text event with non-string data makes the
    // stream unreadable, so the raw output is the answer.
    expect_answers(
        Engine::Grok,
        {
            {"text events and end",
             "{\"type\":\"text\",\"data\":\" Hel\"}\n{\"type\":\"text\",\"data\":\"lo \"}\r\n{\"type\":\"end\",\"sessionId\":\"g-1\",\"stopReason\":\"EndTurn\"}\n",
             "Hello", "g-1", std::nullopt},
            {"a later end without id clears the id",
             "{\"type\":\"text\",\"data\":\"x\"}\n{\"type\":\"end\",\"sessionId\":\"g-1\"}\n{\"type\":\"end\"}", "x", std::nullopt,
             std::nullopt},
            {"only an end", R"({"type":"end","sessionId":"g-2"})", "", "g-2", std::nullopt},
            {"one object with text and sessionId", "{\"text\":\"  Made it \",\"sessionId\":\"g-3\"}\n", "Made it", "g-3",
             std::nullopt},
            {"one object without text", R"({"sessionId":"g-4"})", R"({"sessionId":"g-4"})", "g-4", std::nullopt},
            {"not JSON", "  hello there \n", "hello there", std::nullopt, std::nullopt},
            {"non-string data is skipped", "{\"type\":\"text\",\"data\":5}\nplain", "{\"type\":\"text\",\"data\":5}\nplain",
             std::nullopt, std::nullopt},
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
    // The ClaudeCode order is the trimmed result of a result event, then its error when the result
    // is blank (from an earlier event if the last is empty), then the last non-blank stderr line,
    // then the last non-blank stdout line, then "claude failed". Codex prefers the last stdout
    // line to stderr and falls back to "". Grok takes its joined text, then stderr, then "Grok
    // stopped: " plus a non-EndTurn stop reason, then "grok failed".
    const Case cases[] = {
        {Engine::ClaudeCode, "{\"type\":\"result\",\"result\":\"  API Error: 500  \"}\n", "noise", "API Error: 500"},
        {Engine::ClaudeCode, "{\"type\":\"result\",\"result\":\" \",\"error\":\" bad model \"}", "noise", "bad model"},
        {Engine::ClaudeCode, "{\"type\":\"result\",\"error\":\"older\"}\n{\"type\":\"result\",\"result\":\"\"}", "", "older"},
        {Engine::ClaudeCode, "{\"type\":\"result\"}\nlast out line\n", "first\n  last err line \n\n", "last err line"},
        {Engine::ClaudeCode, "out one\n  out two  \n", "  \n", "out two"},
        {Engine::ClaudeCode, "", "", "claude failed"},
        {Engine::Codex, "answer line\n\n", "err line\n", "answer line"},
        {Engine::Codex, "  \n", "  err only  \n", "err only"},
        {Engine::Codex, "", "", ""},
        {Engine::Grok, "{\"type\":\"text\",\"data\":\" partial \"}\n{\"type\":\"end\",\"stopReason\":\"Error\"}", "err", "partial"},
        {Engine::Grok, "{\"type\":\"end\",\"stopReason\":\"MaxTokens\"}", "  err text \n", "err text"},
        {Engine::Grok, "{\"type\":\"end\",\"stopReason\":\"MaxTokens\"}", "", "Grok stopped: MaxTokens"},
        {Engine::Grok, "{\"type\":\"end\",\"stopReason\":\"EndTurn\"}", "", "grok failed"},
        {Engine::Grok, "", "", "grok failed"},
    };
    for (const auto& c : cases) {
        // The trace names the engine and both streams, so a failing row can be found in the loop.
        SCOPED_TRACE(std::string(name(c.engine)) + ": " + c.out + " | " + c.err);
        EXPECT_EQ(read_failure(c.engine, c.out, c.err), c.message);
    }
}

TEST(FailureMessage, TimeLimitNoteIsTheMessageWhenNothingBetterIsThere)
{
    // The note arrives as the last stderr line after a line feed. Under the per-engine order
    // above, it wins for ClaudeCode when stdout holds no result, and for Grok and Codex when
    // stdout is empty. Codex output that has a stdout line still prefers that line.
    const std::string note = "\ntallox: this step ran past 20 minutes and was stopped.";
    const std::string sentence = "tallox: this step ran past 20 minutes and was stopped.";
    EXPECT_EQ(read_failure(Engine::ClaudeCode, "{\"type\":\"assistant\"}\n", "warming up" + note), sentence);
    EXPECT_EQ(read_failure(Engine::Grok, "", note), sentence);
    EXPECT_EQ(read_failure(Engine::Codex, "", note), sentence);
    EXPECT_EQ(read_failure(Engine::Codex, "still working\n", note), "still working");
}

} // namespace
