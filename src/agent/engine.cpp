/*
 * Maps each Engine to its names, program and setup page, builds the command line each agent starts
 * with, turns its live standard output into log lines, and runs it with retries. run_agent calls
 * run_agent_once up to max_attempts times. Each attempt builds the command with
 * command::build_command, streams it through proc::run_streaming with output_filter's filter, and
 * hands the captured output to engine::parse for the answer or the failure message. The failure
 * text from parse::failure_text is matched against marker lists. Set-up failures are reported with
 * the setup page; transient ones are retried after retry_wait unless the project is cancelled or a
 * stop is requested.
 */
#include "agent/engine.h"

#include "agent/agent_texts.h"
#include "agent/engine_parse.h"
#include "core/cancel.h"
#include "core/requirements.h"
#include "platform/clocks.h"
#include "platform/escape.h"
#include "platform/tasks.h"
#include "platform/text_util.h"

#include <algorithm>

namespace engine {

namespace {

// One row of engine facts, found by info() through the enum's value.
struct EngineInfo {
    std::string_view name;
    std::string_view program;
    std::string_view display_name;
    std::string_view setup_page;
};

const EngineInfo& info(Engine engine)
{
    // Rows follow the enum order because the enum's value is the index: ClaudeCode 0, Codex 1,
    // Grok 2. A new engine needs its row at the matching position.
    static const EngineInfo table[] = {
        {"claude-code", "claude", "Claude Code", "https://docs.anthropic.com/en/docs/claude-code/setup"},
        {"codex", "codex", "Codex", "https://developers.openai.com/codex/cli/"},
        {"grok", "grok", "Grok", "https://x.ai/cli"},
    };
    return table[static_cast<size_t>(engine)];
}

// ASCII letters and digits only, so the result does not depend on the locale as std::isalnum's
// does.
bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A marker made only of digits is a status code: it counts only as a whole
// number, never as part of an id or a longer number ("a429f", "14290").
bool contains_marker(std::string_view lowered, std::string_view marker)
{
    // Example for "429": in "error 429: busy" the hit at 6 has a space before it and ':' after it,
    // so it counts. In "a429f" and "14290" every hit touches a letter or digit, so nothing counts.
    bool number = std::all_of(marker.begin(), marker.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Each search resumes one past the last hit, so a later standalone occurrence is still found
    // after an embedded one, as in "1429 429".
    for (size_t at = lowered.find(marker); at != std::string_view::npos; at = lowered.find(marker, at + 1)) {
        // A marker with any non-digit counts wherever it appears, even inside a longer word:
        // "overload" matches "overloaded".
        if (!number)
            return true;
        size_t end = at + marker.size();
        if ((at == 0 || !is_alnum(lowered[at - 1])) && (end == lowered.size() || !is_alnum(lowered[end])))
            return true;
    }
    return false;
}

bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> markers)
{
    // True as soon as one marker matches; an empty list gives false.
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view marker) { return contains_marker(lowered, marker); });
}

// The last '/'-separated part of a path, or none when it is empty.
std::optional<std::string_view> file_name(std::string_view path)
{
    // "src/app/Main.swift" gives "Main.swift", a path without '/' is its own name, and "dir/"
    // gives none.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return std::nullopt;
    return name;
}

// One activity line for a tool_use block. A missing or non-text "name" falls back to the a_tool
// text, and a missing "input" or "file_path" leaves no file.
std::string activity_of_tool(const json& block)
{
    namespace texts = agent::texts;
    auto name_it = block.find("name");
    std::string tool =
        name_it != block.end() && name_it->is_string() ? name_it->get<std::string>() : std::string(texts::a_tool);
    std::optional<std::string_view> file;
    if (auto input = block.find("input"); input != block.end() && input->is_object())
        if (auto path = input->find("file_path"); path != input->end() && path->is_string())
            file = file_name(path->get_ref<const std::string&>());
    // Without a usable file name, the line names only the tool.
    if (!file)
        return texts::fill(texts::using_tool, {tool});
    // Write, Edit and Read get their own wording with just the file. Any other tool, such as Bash
    // with a file_path, gets tool_on_file with both tool and file; "Edit" on "a/b.cpp" gives
    // editing_file filled with "b.cpp".
    if (tool == "Write")
        return texts::fill(texts::writing_file, {*file});
    if (tool == "Edit")
        return texts::fill(texts::editing_file, {*file});
    if (tool == "Read")
        return texts::fill(texts::reading_file, {*file});
    return texts::fill(texts::tool_on_file, {tool, *file});
}

} // namespace

std::string_view name(Engine engine)
{
    return info(engine).name;
}
std::string_view program(Engine engine)
{
    return info(engine).program;
}
std::string_view display_name(Engine engine)
{
    return info(engine).display_name;
}

namespace {

// Where the agent's maker explains how to install and sign in.
std::string_view setup_page(Engine engine)
{
    return info(engine).setup_page;
}

} // namespace

Result<Engine> from_name(std::string_view text)
{
    // Compares against name(), so only the exact serialised names are accepted, in their letter
    // case.
    for (auto engine : all_engines)
        if (name(engine) == text)
            return engine;
    return fail("unknown variant `" + std::string(text) + "`, expected one of `claude-code`, `codex`, `grok`");
}

Result<Agent> Agent::make(Engine engine, const std::optional<std::string>& model)
{
    // Starts with no model, so a missing or blank one leaves the agent's own default.
    Agent agent{engine, std::nullopt};
    if (model) {
        auto trimmed = text_util::trim(*model);
        if (!trimmed.empty()) {
            // The check runs on the trimmed text, so " -x" is refused as well. "  opus  " is
            // stored as "opus".
            if (trimmed.front() == '-' || escape::has_control(trimmed))
                return fail(std::string(agent::texts::bad_model));
            agent.model = std::string(trimmed);
        }
    }
    return agent;
}

json to_json(const Usage& usage)
{
    // The keys mirror Usage's field names, so the totals read the same in JSON.
    json out = json::object();
    out["input_tokens"] = usage.input_tokens;
    out["output_tokens"] = usage.output_tokens;
    out["total_cost_usd"] = usage.total_cost_usd;
    out["num_turns"] = usage.num_turns;
    return out;
}

Usage operator+(const Usage& a, const Usage& b)
{
    // Field by field: runs of 10 and 5 turns give 15 turns, and their costs are added likewise.
    return Usage{
        .input_tokens = a.input_tokens + b.input_tokens,
        .output_tokens = a.output_tokens + b.output_tokens,
        .total_cost_usd = a.total_cost_usd + b.total_cost_usd,
        .num_turns = a.num_turns + b.num_turns,
    };
}

void add_usage(std::optional<Usage>& sum, const std::optional<Usage>& next)
{
    if (!next)
        return;
    // An absent sum takes the first present usage as it is, so one run's usage equals its own sum.
    sum = sum ? *sum + *next : *next;
}

namespace command {

namespace {

// Appends "--model" and the model when there is one.
void with_model(std::vector<std::string>& args, const std::optional<std::string>& model)
{
    // The flag and the model are separate arguments, so a model with spaces still reaches the
    // agent as one value.
    if (model) {
        args.push_back("--model");
        args.push_back(*model);
    }
}

} // namespace

// Only the argument list depends on the engine. The program always comes from program(), so it
// matches what is_installed looks for.
CommandLine build_command(Engine engine, const std::optional<std::string>& model, const std::string& prompt,
                          const std::optional<std::string>& resume, Access access)
{
    // Any Access other than Write is treated as read-only.
    bool write = access == Access::Write;
    CommandLine line{std::string(program(engine)), {}};
    auto& args = line.args;
    switch (engine) {
    case Engine::ClaudeCode:
        // The prompt is a single argument right after -p, so its text is never split or read as
        // options.
        args = {"-p",          prompt,           "--output-format",
                "stream-json", "--verbose",      "--permission-mode",
                "acceptEdits", "--allowedTools", write ? "Read,Edit,Write,Bash" : "Read"};
        // Allowing only Read pre-approves reading but leaves the writing
        // tools available, and acceptEdits accepts their edits: a read-only
        // run must not have them at all.
        if (!write) {
            args.push_back("--disallowedTools");
            args.push_back(std::string(claude_writing_tools));
        }
        with_model(args, model);
        if (resume) {
            args.push_back("--resume");
            args.push_back(*resume);
        }
        break;
    // --sandbox sets what Codex may change: workspace-write for Write, read-only otherwise. The
    // git-repository check is skipped.
    case Engine::Codex:
        // A Codex run always starts a fresh conversation.
        args = {"exec", "--skip-git-repo-check", "--sandbox", write ? "workspace-write" : "read-only"};
        with_model(args, model);
        // The prompt goes last, after the options and any --model. `resume` is not used here.
        args.push_back(prompt);
        break;
    case Engine::Grok:
        // Read-only runs use the "plan" permission mode; Write runs bypass permission prompts.
        args = {"-p",
                prompt,
                "--output-format",
                "streaming-json",
                "--permission-mode",
                write ? "bypassPermissions" : "plan"};
        with_model(args, model);
        if (resume) {
            args.push_back("--resume");
            args.push_back(*resume);
        }
        break;
    }
    return line;
}

} // namespace command

namespace {

// Claude Code's stream of JSON events as short activity lines ("Writing
// ContentView.swift", the agent's own words); nothing for other events.
std::optional<std::string> claude_activity(std::string_view line)
{
    // A line that is not JSON becomes a null value and is dropped by the object check below, like
    // any event without the expected shape.
    auto value = json_io::parse(text_util::trim(line)).value_or(json());
    if (!value.is_object())
        return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "assistant")
        return std::nullopt;
    auto message = value.find("message");
    if (message == value.end() || !message->is_object())
        return std::nullopt;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array())
        return std::nullopt;

    std::string joined;
    // Joins the pieces of one event with newlines, so one assistant event with a tool call and a
    // text block gives two log lines.
    auto add = [&](std::string_view text) {
        if (!joined.empty())
            joined += '\n';
        joined += text;
    };
    for (const auto& block : *content) {
        if (!block.is_object())
            continue;
        // Blocks without a text type, and types other than tool_use and text, add nothing.
        auto kind = block.find("type");
        if (kind == block.end() || !kind->is_string())
            continue;
        const auto& k = kind->get_ref<const std::string&>();
        if (k == "tool_use") {
            add(activity_of_tool(block));
        } else if (k == "text") {
            auto text = block.find("text");
            auto words = text != block.end() && text->is_string() ? text_util::trim(text->get_ref<const std::string&>())
                                                                  : std::string_view();
            if (!words.empty())
                add(words);
        }
    }
    // An event whose pieces are all blank shows nothing in the log.
    if (text_util::trim(joined).empty())
        return std::nullopt;
    return joined;
}

} // namespace

proc::LineFilter output_filter(Engine engine)
{
    // The ClaudeCode lines are rewritten, the Codex lines go through as they are, and every Grok
    // line is dropped by the lambda after the switch.
    switch (engine) {
    case Engine::ClaudeCode:
        return claude_activity;
    case Engine::Codex:
        return proc::passthrough;
    case Engine::Grok:
        break;
    }
    return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Result<bool> is_installed(Engine engine)
{
    return requirements::on_path(std::string(program(engine)));
}

Result<json> list_engines()
{
    // An array rather than an object, built in all_engines order and holding only the installed
    // names.
    json names = json::array();
    for (auto engine : all_engines) {
        bool installed = TRY(is_installed(engine));
        if (installed)
            names.push_back(name(engine));
    }
    return names;
}

bool is_setup_failure(std::string_view combined_output)
{
    // Markers are matched as substrings of the lower-cased text, so "Not Logged In" and "API_KEY
    // missing" both match. No marker is all digits, so none needs whole-number matching.
    return contains_any(text_util::lower_ascii(combined_output),
                        {"api key", "api_key", "auth method", "authentication", "not authenticated", "unauthorized",
                         "not logged in", "please log in", "please run", "login", "sign in", "credentials",
                         "not trusted", "set an auth", "no auth"});
}

namespace retry {

bool is_transient_failure(std::string_view text)
{
    // "429" and "529" are the only digit-only markers and count only as whole numbers. Every other
    // marker counts inside longer text, so "rate_limit_error" matches.
    return contains_any(text_util::lower_ascii(text),
                        {"overloaded",
                         "overload",
                         "rate limit",
                         "rate_limit",
                         "ratelimit",
                         "too many requests",
                         "429",
                         "529",
                         "service unavailable",
                         "bad gateway",
                         "internal server error",
                         "server error",
                         "temporarily unavailable",
                         "try again later",
                         "please try again",
                         "timed out",
                         "request timeout",
                         "deadline exceeded",
                         "connection reset",
                         "econnreset",
                         "connection error",
                         "network error",
                         "socket hang up",
                         "eai_again",
                         "fetch failed"});
}

bool sleep_unless_cancelled(std::string_view project_id, std::chrono::milliseconds duration,
                            std::chrono::milliseconds slice)
{
    // The stop check covers both this project's cancellation and a stop requested for the running
    // task.
    return clocks::sleep_unless(
        duration, [&] { return cancel::is_cancelled(project_id) || tasks::stop_requested(); }, slice);
}

} // namespace retry

std::chrono::milliseconds retry_wait(int attempt)
{
    // attempt 1 gives 3 s × 1 = 3000 ms and attempt 2 gives 3 s × 2 = 6000 ms. With max_attempts
    // at 3, no wait follows attempt 3.
    return std::chrono::seconds(3) * (1 << (attempt - 1));
}

namespace {

// One attempt's failure, and whether trying again may help.
struct Attempt {
    // Holds either the answer or the failure message shown to the user.
    Result<AgentRun> result;
    // Defaults to false, so a spawn failure, a success and a set-up failure are never retried;
    // only the last return sets it.
    bool transient = false;
};

Attempt run_agent_once(const Agent& agent, const std::filesystem::path& workspace, const std::string& prompt,
                       const std::optional<std::string>& resume, Access access,
                       const progress::SharedReporter& reporter, const proc::StreamTiming& timing)
{
    namespace texts = agent::texts;
    auto line = command::build_command(agent.engine, agent.model, prompt, resume, access);
    proc::Command command;
    // argv is the program followed by the arguments unchanged, and the run takes place in the
    // workspace.
    command.argv.push_back(line.program);
    command.argv.insert(command.argv.end(), line.args.begin(), line.args.end());
    command.cwd = workspace;

    // The engine's filter decides which standard-output lines reach the reporter's live log while
    // the run goes on.
    auto ran = proc::run_streaming(command, reporter, output_filter(agent.engine), timing);
    if (!ran)
        return {fail(texts::fill(texts::spawn_failed, {line.program, ran.error()}))};
    // A successful exit is read as an answer even if its output holds no result event;
    // parse::read_answer then falls back to the raw text.
    if (ran->success())
        return {parse::read_answer(agent.engine, ran->out)};

    // The message is what the user sees. The separate failure text is only used to classify the
    // failure.
    auto message = parse::read_failure(agent.engine, ran->out, ran->err);
    // Only what explains the failure is classified: status lines such as
    // Claude Code's init event ("apiKeySource") or the prompt Codex echoes
    // would make every failure look like a set-up problem.
    auto failure = parse::failure_text(agent.engine, ran->out, ran->err);
    // The set-up check runs first, so a failure that mentions both a login and a 429 is reported
    // as set-up with the setup page and is not retried.
    if (is_setup_failure(failure))
        return {
            fail(texts::fill(texts::setup_failed, {display_name(agent.engine), setup_page(agent.engine), message}))};
    return {fail(texts::fill(texts::run_failed, {display_name(agent.engine), message})),
            retry::is_transient_failure(failure)};
}

} // namespace

Result<AgentRun> run_agent(const Agent& agent, const std::filesystem::path& workspace, const std::string& prompt,
                           const std::optional<std::string>& resume, Access access, progress::SharedReporter reporter,
                           const RunOptions& options)
{
    namespace texts = agent::texts;
    // Linux would refuse to start the agent with a longer argument.
    if (prompt.size() > command::max_argument_bytes)
        return fail(std::string(texts::prompt_too_long));
    // Example: attempt 1 fails transiently, the log says attempt 2 of 3 in 3 s; attempt 2 fails
    // the same way, a 6 s wait follows; attempt 3 is returned whatever its outcome.
    for (int attempt = 1;; ++attempt) {
        auto outcome = run_agent_once(agent, workspace, prompt, resume, access, reporter, options.timing);
        // Stops on success, on a failure that is not transient, after the third attempt, or when
        // the project is already cancelled. The reporter's key is used as the project id.
        if (outcome.result || !outcome.transient || attempt >= max_attempts || cancel::is_cancelled(reporter->key))
            return std::move(outcome.result);
        auto wait = retry_wait(attempt);
        // Whole seconds for the log line: 3000 ms shows as "3".
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        reporter->log(texts::fill(texts::retrying,
                                  {display_name(agent.engine), std::to_string(seconds), std::to_string(attempt + 1),
                                   std::to_string(max_attempts)}));
        // A wait cut short by Stop or cancellation returns the last attempt's failure without
        // trying again.
        if (!retry::sleep_unless_cancelled(reporter->key, wait))
            return std::move(outcome.result);
    }
}

} // namespace engine
