#pragma once

// The coding agents: who they are, how each is started, what of their output
// reaches the live log, and one run of an agent with its retries.

#include "core/proc.h"
#include "core/progress.h"
#include "platform/json.h"
#include "platform/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// In this order everywhere: lists, tables, the installed-agents answer.
enum class Engine { ClaudeCode, Codex, Grok };
inline constexpr std::array<Engine, 3> all_engines = {Engine::ClaudeCode, Engine::Codex, Engine::Grok};

// "claude-code", "codex", "grok": the engine in JSON and in stored files.
std::string_view name(Engine engine);
// The program looked up on PATH: "claude", "codex", "grok".
std::string_view program(Engine engine);
// "Claude Code", "Codex", "Grok".
std::string_view display_name(Engine engine);
// The engine of a serialised name, or the unknown-variant error.
Result<Engine> from_name(std::string_view name);

// Write: the agent may change the workspace and run tools. ReadOnly: it may
// only read (planning).
enum class Access { Write, ReadOnly };

// The agent chosen for one request.
struct Agent {
    Engine engine = Engine::ClaudeCode;
    std::optional<std::string> model; // none: the agent's own default

    // The model is trimmed and a blank one counts as none. A model starting
    // with "-" (the agent would read it as an option) or holding control
    // characters is refused.
    static Result<Agent> make(Engine engine, const std::optional<std::string>& model);
};

// Tokens and cost of one run; only Claude Code reports them.
struct Usage {
    uint64_t input_tokens = 0; // prompt-cache reads and writes included
    uint64_t output_tokens = 0;
    double total_cost_usd = 0;
    uint32_t num_turns = 0;

    bool operator==(const Usage&) const = default;
};
json to_json(const Usage& usage);
Usage operator+(const Usage& a, const Usage& b);
// Sums the usage of several runs: a present usage is added to a present sum
// or replaces an absent one; an absent one changes nothing.
void add_usage(std::optional<Usage>& sum, const std::optional<Usage>& next);

// What one successful run answered.
struct AgentRun {
    std::string text;
    std::optional<std::string> session_id; // the conversation to continue next time
    std::optional<Usage> usage;
};

namespace command {

struct CommandLine {
    std::string program;
    std::vector<std::string> args; // each passed as one argument, unchanged
};

// The agent's command line. `model` is already trimmed (Agent::make);
// `resume` continues an earlier conversation (ignored by Codex).
CommandLine build_command(Engine engine, const std::optional<std::string>& model, const std::string& prompt,
                          const std::optional<std::string>& resume, Access access);

// The Claude Code tools a read-only run may not use: every one that writes
// files or runs commands.
inline constexpr std::string_view claude_writing_tools = "Edit,Write,MultiEdit,NotebookEdit,Bash";

// Linux refuses one argument of 128 KiB or more (with its terminating NUL).
inline constexpr size_t max_argument_bytes = 128 * 1024 - 1;

} // namespace command

// ---- live log ---------------------------------------------------------------

// The standard-output filter of an engine's runs: Claude Code's activity,
// Codex's lines unchanged, nothing at all of Grok's.
proc::LineFilter output_filter(Engine engine);

// ---- installed agents -------------------------------------------------------

// Whether `which` finds the engine's program (and exits 0); an error when
// `which` did not answer (requirements::on_path).
Result<bool> is_installed(Engine engine);
// The names of the installed engines, in engine order. Gives up at the first
// `which` that did not answer: that is the error, never an empty list.
Result<json> list_engines();

// ---- runs -------------------------------------------------------------------

namespace retry {

// Whether the text (any letter case) names an overloaded or unreachable
// service, so that the same run may succeed a little later. A status code
// counts only as a whole number.
bool is_transient_failure(std::string_view text);

// Sleeps `duration` in slices of at most `slice`, looking at Stop after each.
// True when the whole duration passed, false as soon as the project is found
// cancelled (also before the first slice).
bool sleep_unless_cancelled(std::string_view project_id, std::chrono::milliseconds duration,
                            std::chrono::milliseconds slice = std::chrono::milliseconds(100));

} // namespace retry

// Whether a run's failure text (parse::failure_text) shows the agent is not
// signed in or not set up; such a failure is never retried.
bool is_setup_failure(std::string_view combined_output);

// What tests change of a run: the runner's timings. (The waits between
// attempts go through platform/clocks.h.)
struct RunOptions {
    proc::StreamTiming timing;
};

// The wait after attempt n (1-based): 3 s, then 6 s.
std::chrono::milliseconds retry_wait(int attempt);

inline constexpr int max_attempts = 3;

// Runs the agent in `workspace` with up to three attempts: transient failures
// are retried after a wait (unless Stop was pressed); a start failure, a
// set-up failure or any other failure ends the run with its message. Blocks
// the calling thread throughout. `reporter` receives the live log and the
// retry lines; its key is the project id. A prompt longer than Linux takes
// as one argument is refused before anything starts.
Result<AgentRun> run_agent(const Agent& agent, const std::filesystem::path& workspace, const std::string& prompt,
                           const std::optional<std::string>& resume, Access access, progress::SharedReporter reporter,
                           const RunOptions& options = {});

} // namespace engine
