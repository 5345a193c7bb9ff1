// A fake coding agent, installed as `claude`, `codex` and `grok` in
// build/fakes/bin. It speaks the output format of the program it is called
// as, and each call can be scripted.
//
// Environment:
//   TALLOX_FAKE_AGENT_SCENARIO  JSON file scripting the calls. Unset: every
//                               call plays the program's default success.
//   TALLOX_FAKE_AGENT_LOG       file to which each call appends one JSON line
//                               {"program":"claude","args":[...],"cwd":"..."}.
//                               The number of lines already in it is the
//                               call's index (0 for the first call), so a
//                               scenario of several calls needs a log.
//
// Scenario: {"calls": [CALL, ...]}: call i plays calls[i]; past the end the
// last one plays again. A scenario without "calls" is one CALL for every call.
//
// CALL, every key optional:
//   "program": "claude"     the call must come as this program (else exit 98)
//   "expect_args": [...]    the exact arguments after the program name; "*"
//                           matches any one argument. A mismatch prints both
//                           lists on standard error and exits 97.
//   "steps": [STEP, ...]    played in order (absent: the default success)
//   "exit": N               the exit status (default 0)
//
// STEP, one object with one of these keys:
//   {"out": "text"}         one line on standard output; with "end": "lf"
//   {"err": "text"}         (default), "crlf" or "none" for its line end
//   {"raw_out": "bytes"}    written as is, no line end added
//   {"raw_err": "bytes"}
//   {"json": VALUE}         VALUE as one compact JSON line on standard output
//   {"claude_text": "..."}  Claude Code: an assistant event with one text block
//   {"claude_tool": {"name": "Write", "input": {"file_path": "..."}}}
//                           Claude Code: an assistant event with one tool use
//   {"claude_result": {...}} Claude Code: the final event, the object given
//                           with "type": "result" added
//   {"grok_text": "..."}    Grok: {"type":"text","data":"..."}
//   {"grok_end": {...}}     Grok: the object given with "type": "end" added
//                           (its keys: "sessionId", "stopReason")
//   {"sleep_ms": N}         waits
//   {"write_file": {"path": "rel/path", "content": "..."}}
//                           writes a file under the working folder (folders
//                           made as needed)
//   {"remove_file": "rel/path"}  removes a file under the working folder
//   {"grandchild": {"sleep_ms": N, "pid_file": "path", "close_output": false,
//                   "own_session": false}}
//                           starts a process in the agent's process group that
//                           sleeps N ms (default: an hour) holding the output
//                           pipes open unless close_output; its process id is
//                           written to pid_file (relative: to the working
//                           folder). With own_session it leaves the group for
//                           a session of its own (as a dev server started
//                           with setsid does) before its pid is written.
//
// Default success per program: Claude Code prints an init event, an
// assistant event ("Writing ContentView.swift" and a sentence) and a result
// event with session "fake-claude-session" and a usage; Codex prints its
// progress on standard error and "Done." on standard output; Grok prints a
// text event and an end event with session "fake-grok-session".

#include "platform/json.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr int exit_bad_scenario = 70;
constexpr int exit_wrong_args = 97;
constexpr int exit_wrong_program = 98;

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void put(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

[[noreturn]] void die(int code, const std::string& message)
{
    put(stderr, "fake agent: " + message + "\n");
    std::exit(code);
}

json load_scenario()
{
    auto path = env("TALLOX_FAKE_AGENT_SCENARIO");
    if (path.empty())
        return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die(exit_bad_scenario, "cannot read scenario " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto scenario = json::parse(text, nullptr, false);
    if (!scenario.is_object())
        die(exit_bad_scenario, "scenario " + path + " is not a JSON object");
    return scenario;
}

// Appends this call to the log and answers how many calls came before it.
// The lock makes counting and appending one step for calls running at once.
size_t record_call(const std::string& program, const json& args)
{
    auto path = env("TALLOX_FAKE_AGENT_LOG");
    if (path.empty())
        return 0;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        die(exit_bad_scenario, "cannot open log " + path);
    ::flock(fd, LOCK_EX);
    size_t previous = 0;
    char buf[8192];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            previous += buf[i] == '\n';
    std::error_code ec;
    json line = {{"program", program}, {"args", args}, {"cwd", stdfs::current_path(ec).string()}};
    auto text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (::write(fd, text.data(), text.size()) < 0)
        die(exit_bad_scenario, "cannot write log " + path);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return previous;
}

json pick_call(const json& scenario, size_t index)
{
    auto calls = scenario.find("calls");
    if (calls == scenario.end())
        return scenario;
    if (!calls->is_array() || calls->empty())
        die(exit_bad_scenario, "\"calls\" must be a non-empty array");
    return (*calls)[std::min(index, calls->size() - 1)];
}

void check_args(const json& call, const json& args)
{
    auto expected = call.find("expect_args");
    if (expected == call.end())
        return;
    bool same = expected->is_array() && expected->size() == args.size();
    for (size_t i = 0; same && i < args.size(); ++i)
        same = (*expected)[i] == "*" || (*expected)[i] == args[i];
    if (!same)
        die(exit_wrong_args, "unexpected arguments\n  expected: " + expected->dump() + "\n  got:      " + args.dump());
}

// A path under the working folder; the scenario is the test's own, but a
// stray absolute path must not touch anything else.
stdfs::path under_cwd(const std::string& rel)
{
    stdfs::path path(rel);
    bool escapes = path.is_absolute() || path.empty();
    for (const auto& part : path)
        escapes = escapes || part == "..";
    if (escapes)
        die(exit_bad_scenario, "path must stay under the working folder: " + rel);
    return stdfs::current_path() / path;
}

void write_line(std::FILE* stream, const std::string& text, const json& step)
{
    auto end = step.value("end", std::string("lf"));
    put(stream, text + (end == "crlf" ? "\r\n" : end == "none" ? "" : "\n"));
}

void json_line(const json& value)
{
    put(stdout, value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

json with_type(json value, const char* type)
{
    if (!value.is_object())
        value = json::object();
    value["type"] = type;
    return value;
}

json assistant(json block)
{
    return {{"type", "assistant"},
            {"message", {{"role", "assistant"}, {"content", json::array({std::move(block)})}}},
            {"session_id", "fake-claude-session"}};
}

void start_grandchild(const json& spec)
{
    long long sleep_ms = spec.value("sleep_ms", 3'600'000LL);
    bool close_output = spec.value("close_output", false);
    bool own_session = spec.value("own_session", false);
    auto pid_file = spec.value("pid_file", std::string());
    // The child says through this pipe that it has left the group.
    int left[2];
    if (::pipe(left) != 0)
        die(exit_bad_scenario, "pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
        die(exit_bad_scenario, "fork failed");
    if (pid == 0) {
        ::close(left[0]);
        if (close_output) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (own_session)
            (void)::setsid();
        ::close(left[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        ::_exit(0);
    }
    ::close(left[1]);
    char byte;
    while (::read(left[0], &byte, 1) < 0 && errno == EINTR) { }
    ::close(left[0]);
    if (!pid_file.empty()) {
        stdfs::path path(pid_file);
        if (path.is_relative())
            path = stdfs::current_path() / path;
        std::ofstream(path) << pid << "\n";
    }
}

void play(const json& step)
{
    if (!step.is_object())
        die(exit_bad_scenario, "a step must be an object: " + step.dump());
    if (auto it = step.find("out"); it != step.end())
        write_line(stdout, it->get<std::string>(), step);
    else if (auto it = step.find("err"); it != step.end())
        write_line(stderr, it->get<std::string>(), step);
    else if (auto it = step.find("raw_out"); it != step.end())
        put(stdout, it->get<std::string>());
    else if (auto it = step.find("raw_err"); it != step.end())
        put(stderr, it->get<std::string>());
    else if (auto it = step.find("json"); it != step.end())
        json_line(*it);
    else if (auto it = step.find("claude_text"); it != step.end())
        json_line(assistant({{"type", "text"}, {"text", *it}}));
    else if (auto it = step.find("claude_tool"); it != step.end())
        json_line(assistant(with_type(*it, "tool_use")));
    else if (auto it = step.find("claude_result"); it != step.end())
        json_line(with_type(*it, "result"));
    else if (auto it = step.find("grok_text"); it != step.end())
        json_line({{"type", "text"}, {"data", *it}});
    else if (auto it = step.find("grok_end"); it != step.end())
        json_line(with_type(*it, "end"));
    else if (auto it = step.find("sleep_ms"); it != step.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(it->get<long long>()));
    else if (auto it = step.find("write_file"); it != step.end()) {
        auto path = under_cwd(it->at("path").get<std::string>());
        std::error_code ec;
        stdfs::create_directories(path.parent_path(), ec);
        std::ofstream(path, std::ios::binary) << it->value("content", std::string());
    } else if (auto it = step.find("remove_file"); it != step.end()) {
        std::error_code ec;
        stdfs::remove(under_cwd(it->get<std::string>()), ec);
    } else if (auto it = step.find("grandchild"); it != step.end())
        start_grandchild(*it);
    else
        die(exit_bad_scenario, "unknown step " + step.dump());
}

json default_steps(const std::string& program)
{
    if (program == "claude")
        return json::array({
            {{"json", {{"type", "system"}, {"subtype", "init"}, {"session_id", "fake-claude-session"}}}},
            {{"claude_tool", {{"name", "Write"}, {"input", {{"file_path", "TalloxApp/ContentView.swift"}}}}}},
            {{"claude_text", "Updated the main screen."}},
            {{"claude_result",
              {{"subtype", "success"},
               {"is_error", false},
               {"result", "Updated the main screen."},
               {"session_id", "fake-claude-session"},
               {"total_cost_usd", 0.0125},
               {"num_turns", 2},
               {"usage",
                {{"input_tokens", 10},
                 {"output_tokens", 5},
                 {"cache_read_input_tokens", 100},
                 {"cache_creation_input_tokens", 20}}}}}},
        });
    if (program == "codex")
        return json::array({
            {{"err", "[fake] thinking"}},
            {{"err", "[fake] editing TalloxApp/ContentView.swift"}},
            {{"out", "Done."}},
        });
    return json::array({
        {{"grok_text", "Done."}},
        {{"grok_end", {{"sessionId", "fake-grok-session"}, {"stopReason", "EndTurn"}}}},
    });
}

} // namespace

int main(int argc, char** argv)
{
    std::string program = stdfs::path(argv[0]).filename().string();
    json args = json::array();
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);

    auto scenario = load_scenario();
    auto index = record_call(program, args);
    auto call = pick_call(scenario, index);
    if (auto expected = call.find("program"); expected != call.end() && *expected != program)
        die(exit_wrong_program, "called as " + program + ", expected " + expected->dump());
    check_args(call, args);

    try {
        auto steps = call.contains("steps") ? call["steps"] : default_steps(program);
        for (const auto& step : steps)
            play(step);
    } catch (const json::exception& e) {
        die(exit_bad_scenario, std::string("bad scenario: ") + e.what());
    }
    return call.value("exit", 0);
}
