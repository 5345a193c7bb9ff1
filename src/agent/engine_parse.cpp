/*
 * Turns an agent's captured standard output and standard error into the answer of a successful
 * run, or into a failed run's message and classification text. read_answer, read_failure and
 * failure_text dispatch on the engine. The ClaudeCode paths look for the last "result" event among
 * the JSON lines and read it strictly with read_claude_result. The Grok paths gather the "text"
 * and "end" events of its stream, and Codex output is taken as plain text. Each path falls back
 * step by step to less structured output, ending in the raw trimmed text or a fixed message, and
 * the failure texts add more lines for marker matching than the message shown.
 */
#include "agent/engine_parse.h"

#include "agent/agent_texts.h"
#include "platform/text_util.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace engine::parse {

namespace {

using text_util::trim;

// A JSON value, or none for text that is not (exactly one) JSON value.
std::optional<json> parse_json(std::string_view text)
{
    auto value = json_io::parse(text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

bool is_unsigned_in(const json& v, uint64_t max)
{
    // Only unsigned JSON integers pass, so negative numbers and fractions are refused even when
    // small.
    return v.is_number_unsigned() && v.get<uint64_t>() <= max;
}

Result<ClaudeUsage> read_usage(const json& v)
{
    if (!v.is_object())
        return fail("usage is not an object");
    // Missing keys keep ClaudeUsage's defaults, while a present key of the wrong type fails the
    // whole usage object.
    ClaudeUsage usage;
    auto field = [&](const char* key, uint64_t& out) -> bool {
        auto it = v.find(key);
        if (it == v.end())
            return true;
        if (!is_unsigned_in(*it, std::numeric_limits<uint64_t>::max()))
            return false;
        out = it->get<uint64_t>();
        return true;
    };
    if (!field("input_tokens", usage.input_tokens) || !field("output_tokens", usage.output_tokens)
        || !field("cache_read_input_tokens", usage.cache_read_input_tokens)
        || !field("cache_creation_input_tokens", usage.cache_creation_input_tokens))
        return fail("usage has a field of the wrong type");
    return usage;
}

// The value of a key that may be missing or null.
const json* present(const json& object, const char* key)
{
    // A null value is treated as missing, so "session_id": null reads as no session rather than an
    // error.
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

bool is_type(const json& v, std::string_view type)
{
    // Non-objects and objects whose "type" is not text never match.
    if (!v.is_object())
        return false;
    auto it = v.find("type");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

const std::string* string_at(const json& v, const char* key)
{
    if (!v.is_object())
        return nullptr;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

AgentRun from_claude_result(ClaudeResult r)
{
    // Only a present usage object makes a Usage. Missing cost and turns then count as 0, and the
    // result text and session are taken over as they are.
    AgentRun run;
    run.text = std::move(r.result);
    run.session_id = std::move(r.session_id);
    if (r.usage) {
        const auto& u = *r.usage;
        // The cache reads and writes are folded into the input count: 10 input, 200 cache read and
        // 30 cache written give 240.
        run.usage = Usage{
            .input_tokens = u.input_tokens + u.cache_read_input_tokens + u.cache_creation_input_tokens,
            .output_tokens = u.output_tokens,
            .total_cost_usd = r.total_cost_usd.value_or(0),
            .num_turns = r.num_turns.value_or(0),
        };
    }
    return run;
}

AgentRun claude_answer(std::string_view out)
{
    auto lines = text_util::lines(out);
    // Scans from the last line backward, so the final result event wins. A result line that
    // read_claude_result refuses, such as one with a duplicate key, is skipped in favour of an
    // earlier one.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto line = trim(*it);
        auto value = parse_json(line);
        if (!value || !is_type(*value, "result"))
            continue;
        if (auto result = read_claude_result(line))
            return from_claude_result(std::move(*result));
    }
    // Then the whole output is tried as one result event, for output that is a single JSON value
    // spread over several lines.
    auto whole = trim(out);
    if (auto result = read_claude_result(whole))
        return from_claude_result(std::move(*result));
    // Anything else becomes the trimmed raw output, with no session and no usage.
    return AgentRun{std::string(whole), std::nullopt, std::nullopt};
}

// What Grok's stream of events says: its text and its last "end" event.
struct GrokStream {
    std::string text;
    std::optional<std::string> session_id;
    std::optional<std::string> stop_reason;
};

GrokStream read_grok_stream(std::string_view out)
{
    GrokStream stream;
    // Lines that are not JSON, and events of other types, are skipped.
    for (auto line : text_util::lines(out)) {
        auto value = parse_json(trim(line));
        if (!value)
            continue;
        if (is_type(*value, "text")) {
            if (auto data = string_at(*value, "data"))
                stream.text += *data;
        } else if (is_type(*value, "end")) {
            // Each "end" event overwrites both fields, so the last one wins, and a last "end"
            // without a sessionId clears an earlier session.
            auto session = string_at(*value, "sessionId");
            stream.session_id = session ? std::optional(*session) : std::nullopt;
            auto reason = string_at(*value, "stopReason");
            stream.stop_reason = reason ? std::optional(*reason) : std::nullopt;
        }
    }
    return stream;
}

AgentRun grok_answer(std::string_view out)
{
    auto stream = read_grok_stream(out);
    // The streamed text comes first; failing that, a stream that ended with a session still counts
    // as an answer with empty text.
    if (auto text = trim(stream.text); !text.empty())
        return AgentRun{std::string(text), stream.session_id, std::nullopt};
    if (stream.session_id)
        return AgentRun{"", stream.session_id, std::nullopt};
    auto whole = trim(out);
    auto value = parse_json(whole);
    // Output that is no JSON at all is returned raw.
    if (!value)
        return AgentRun{std::string(whole), std::nullopt, std::nullopt};
    auto text = string_at(*value, "text");
    auto session = string_at(*value, "sessionId");
    // A single JSON value without a text "text" field gives the whole trimmed output as the
    // answer.
    return AgentRun{std::string(text ? trim(*text) : whole), session ? std::optional(*session) : std::nullopt,
                    std::nullopt};
}

// The last line that is not blank, trimmed.
std::optional<std::string> last_line(std::string_view text)
{
    auto lines = text_util::lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (auto line = trim(*it); !line.empty())
            return std::string(line);
    return std::nullopt;
}

// The failure a "result" event states: its `result`, else its `error`, else
// its `errors` joined (early failures, a resume that found no conversation).
std::optional<std::string> result_failure(const json& event)
{
    // "result" is tried before "error", and blank values are passed over, so a blank result with
    // an error text gives the error.
    for (const char* key : {"result", "error"})
        if (auto text = string_at(event, key); text && !trim(*text).empty())
            return std::string(trim(*text));
    std::string joined;
    // Blank or non-text entries are left out: ["a", " ", 3, "b"] gives "a; b".
    if (auto errors = event.find("errors"); errors != event.end() && errors->is_array())
        for (const auto& error : *errors)
            if (error.is_string() && !trim(error.get_ref<const std::string&>()).empty()) {
                if (!joined.empty())
                    joined += "; ";
                joined += trim(error.get_ref<const std::string&>());
            }
    if (joined.empty())
        return std::nullopt;
    return joined;
}

std::string claude_failure(std::string_view out, std::string_view err)
{
    auto lines = text_util::lines(out);
    // The last result event that states a failure wins; stderr is only used when no result event
    // states one.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto value = parse_json(trim(*it));
        if (!value || !is_type(*value, "result"))
            continue;
        if (auto text = result_failure(*value))
            return *text;
    }
    if (auto line = last_line(err))
        return *line;
    // The last line that is not one of the stream's events: a raw event is
    // data, not a message.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto line = trim(*it);
        // A line that parses to a JSON array or number still counts as text; only JSON objects are
        // taken for events.
        if (auto value = parse_json(line); !line.empty() && !(value && value->is_object()))
            return std::string(line);
    }
    return std::string(agent::texts::claude_failed);
}

// Claude Code's failure text: the message, what the result events and the
// failed requests (an assistant event's `error`, such as "rate_limit") say,
// and standard error. The init event and the other status lines are left out.
std::string claude_failure_text(std::string_view out, std::string_view err)
{
    // The message comes first, so the classification text always includes what the user sees.
    std::string text = claude_failure(out, err);
    for (auto line : text_util::lines(out)) {
        auto value = parse_json(trim(line));
        if (!value)
            continue;
        if (is_type(*value, "result")) {
            if (auto stated = result_failure(*value))
                text += "\n" + *stated;
        } else if (is_type(*value, "assistant")) {
            // A code such as "server_error", read as the words it stands for.
            if (auto code = string_at(*value, "error")) {
                // "server_error" becomes "server error", which the transient marker list matches
                // as words.
                std::string words = *code;
                std::replace(words.begin(), words.end(), '_', ' ');
                text += "\n" + words;
            }
        }
    }
    text += "\n";
    // All of standard error is appended, not just the last line used for the message.
    text += err;
    return text;
}

// Codex's failure text: the message and its "ERROR:" lines. The rest of what
// it prints is its banner, the prompt it echoes and the agent's own work.
std::string codex_failure_text(std::string_view out, std::string_view err)
{
    // Standard error comes first, so the last non-blank line is from stdout whenever stdout has
    // one.
    std::string combined = std::string(err) + "\n" + std::string(out);
    std::string text = last_line(combined).value_or("");
    for (auto line : text_util::lines(combined))
        if (line.starts_with("ERROR:"))
            text += "\n" + std::string(line);
    return text;
}

std::string grok_failure(std::string_view out, std::string_view err)
{
    auto stream = read_grok_stream(out);
    // Grok's own streamed words take precedence over standard error, which in turn takes
    // precedence over the stop reason.
    if (auto text = trim(stream.text); !text.empty())
        return std::string(text);
    if (auto line = last_line(err))
        return *line;
    // An "EndTurn" stop reason is the normal end of a turn, so it is not reported as the cause.
    if (stream.stop_reason && *stream.stop_reason != "EndTurn")
        return agent::texts::fill(agent::texts::grok_stopped, {*stream.stop_reason});
    return std::string(agent::texts::grok_failed);
}

} // namespace

Result<ClaudeResult> read_claude_result(std::string_view text)
{
    // A key twice in the top object or in its "usage" object is refused.
    auto parsed = json_io::parse(text, [](const std::vector<std::string>& path) {
        // The predicate picks the top object (empty path) and its "usage" object as the places
        // where repeated keys are refused.
        return path.empty() || (path.size() == 1 && path[0] == "usage");
    });
    if (!parsed || !parsed->is_object())
        return fail("not a result event");
    const json& v = *parsed;
    ClaudeResult r;
    auto result = v.find("result");
    // "result" is the only required field; the others may be missing or null but must have the
    // right type when present.
    if (result == v.end() || !result->is_string())
        return fail("result is missing or not text");
    r.result = result->get<std::string>();
    if (auto s = present(v, "session_id")) {
        if (!s->is_string())
            return fail("session_id is not text");
        r.session_id = s->get<std::string>();
    }
    if (auto c = present(v, "total_cost_usd")) {
        if (!c->is_number())
            return fail("total_cost_usd is not a number");
        r.total_cost_usd = c->get<double>();
    }
    if (auto n = present(v, "num_turns")) {
        // num_turns must be an unsigned integer that fits in uint32_t: 5000000000 is refused
        // rather than cut down.
        if (!is_unsigned_in(*n, std::numeric_limits<uint32_t>::max()))
            return fail("num_turns is not a count");
        r.num_turns = n->get<uint32_t>();
    }
    if (auto u = present(v, "usage"))
        r.usage = TRY(read_usage(*u));
    return r;
}

AgentRun read_answer(Engine engine, std::string_view out)
{
    switch (engine) {
    case Engine::ClaudeCode:
        return claude_answer(out);
    case Engine::Codex:
        // Codex's answer is its whole trimmed standard output, with no session and no usage.
        return AgentRun{std::string(trim(out)), std::nullopt, std::nullopt};
    case Engine::Grok:
        return grok_answer(out);
    }
    // Reached only for a value outside the enum, giving an empty answer.
    return {};
}

std::string read_failure(Engine engine, std::string_view out, std::string_view err)
{
    switch (engine) {
    case Engine::ClaudeCode:
        return claude_failure(out, err);
    case Engine::Codex: {
        // Only the last non-blank line is used, so stdout's last line wins when stdout has one,
        // and both streams blank give an empty message.
        std::string combined = std::string(err) + "\n" + std::string(out);
        return last_line(combined).value_or("");
    }
    case Engine::Grok:
        return grok_failure(out, err);
    }
    return {};
}

std::string failure_text(Engine engine, std::string_view out, std::string_view err)
{
    switch (engine) {
    case Engine::ClaudeCode:
        return claude_failure_text(out, err);
    case Engine::Codex:
        return codex_failure_text(out, err);
    case Engine::Grok:
        // Grok's message plus all of standard error, so markers anywhere in stderr are seen.
        return grok_failure(out, err) + "\n" + std::string(err);
    }
    return {};
}

} // namespace engine::parse
