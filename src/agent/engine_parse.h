#pragma once

// Reading what an agent printed: its answer after a successful run, and the
// one message that best explains a failed one.

#include "agent/engine.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::parse {

struct ClaudeUsage {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cache_read_input_tokens = 0;
    uint64_t cache_creation_input_tokens = 0;
};

// Claude Code's final "result" event.
struct ClaudeResult {
    std::string result;
    std::optional<std::string> session_id;
    std::optional<double> total_cost_usd;
    std::optional<uint32_t> num_turns;
    std::optional<ClaudeUsage> usage;
};

// Reads one JSON object as a result event. Unknown keys are ignored and keys
// may come in any order; a missing `result`, a value of the wrong type or a
// key given twice (in the event or in its usage) makes it unreadable.
Result<ClaudeResult> read_claude_result(std::string_view text);

// The answer of a run that exited with status 0. Never fails: output that
// does not read as expected falls back to the trimmed standard output.
AgentRun read_answer(Engine engine, std::string_view out);

// The message of a failed run, from its standard output and error.
std::string read_failure(Engine engine, std::string_view out, std::string_view err);

// What the set-up and transient markers are looked for in: the failure
// message and whatever else states the failure (Claude Code's result and
// request errors and standard error, Codex's "ERROR:" lines, Grok's standard
// error), never status lines such as Claude Code's init event or the prompt
// Codex echoes.
std::string failure_text(Engine engine, std::string_view out, std::string_view err);

} // namespace engine::parse
