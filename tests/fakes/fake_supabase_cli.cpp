// A scripted stand-in for the database provider's command-line tool, for the
// output the real one never gives (empty or odd standard error, bytes that
// are not UTF-8, records with keys missing or repeated). Tests put it on PATH
// as `supabase`.
//
// TALLOX_FAKE_SUPABASE names a JSON file:
//   "log": "FILE"         each call appends its arguments as one JSON array;
//                         the value after --db-password is written as
//                         "hex36" or "other", never as it is
//   "answers": {COMMAND: ANSWER or [ANSWER, ...]}
//                         COMMAND is the first two arguments joined by a
//                         space ("projects list", "projects api-keys", ...);
//                         with a list, the i-th call of that command gets the
//                         i-th answer and the last one repeats
// ANSWER, every key optional:
//   "exit": N             the exit status (default 0)
//   "stdout": "TEXT"      or "stdout_base64": "B64" for raw bytes
//   "stderr": "TEXT"      or "stderr_base64": "B64"
// A command without an answer exits 1 with "unknown command" on stderr.

#include "platform/base64.h"
#include "platform/json.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

void put(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

std::string bytes_of(const json& answer, const std::string& key)
{
    if (answer.contains(key + "_base64"))
        return base64::decode(answer[key + "_base64"].get<std::string>()).value_or("");
    return answer.value(key, std::string());
}

// How many earlier calls in the log ran `command`.
size_t earlier_calls(const std::string& log, const std::string& command)
{
    std::ifstream in(log);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        json args = json::parse(line, nullptr, false);
        if (args.is_array() && args.size() >= 2 && args[0].is_string() && args[1].is_string()
            && args[0].get<std::string>() + " " + args[1].get<std::string>() == command)
            ++count;
    }
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    const char* script_path = std::getenv("TALLOX_FAKE_SUPABASE");
    if (!script_path) {
        put(stderr, "fake supabase: TALLOX_FAKE_SUPABASE is not set\n");
        return 2;
    }
    std::ifstream in(script_path);
    json script = json::parse(in, nullptr, false);
    if (!script.is_object()) {
        put(stderr, "fake supabase: bad script\n");
        return 2;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string command = args.size() >= 2 ? args[0] + " " + args[1] : "";
    std::string log = script.value("log", std::string());

    size_t call = log.empty() ? 0 : earlier_calls(log, command);
    if (!log.empty()) {
        static const std::regex hex36("[0-9a-f]{36}");
        json logged = json::array();
        for (size_t i = 0; i < args.size(); ++i)
            logged.push_back(i > 0 && args[i - 1] == "--db-password"
                                 ? json(std::regex_match(args[i], hex36) ? "hex36" : "other")
                                 : json(args[i]));
        std::ofstream(log, std::ios::app) << logged.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }

    const json answers = script.value("answers", json::object());
    if (!answers.contains(command)) {
        put(stderr, "unknown command\n");
        return 1;
    }
    json answer = answers[command];
    if (answer.is_array())
        answer = answer.empty() ? json::object() : answer[std::min(call, answer.size() - 1)];
    put(stdout, bytes_of(answer, "stdout"));
    put(stderr, bytes_of(answer, "stderr"));
    return answer.value("exit", 0);
}
