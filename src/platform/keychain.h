#pragma once

// Generic passwords in the user's login keychain, through the `security`
// tool: add-generic-password -U -s SERVICE -a ACCOUNT -w VALUE,
// find-generic-password -s SERVICE -a ACCOUNT -w, delete-generic-password
// -s SERVICE -a ACCOUNT. The value is a command-line argument of that tool,
// as its interface requires; nothing here logs or shows a command line.
//
// Every run of the tool has a time limit: callers hold locks across it (the
// cloud session's), and a tool that hangs must not hold them for ever. A run
// on a task group's thread also ends when the group stops, so closing the
// application never waits for the tool.

#include "platform/process.h"
#include "platform/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace keychain {

inline constexpr std::chrono::seconds time_limit{30};
// Tests shorten every run's limit to this many milliseconds.
inline constexpr const char* limit_override_env = "TALLOX_TEST_KEYCHAIN_LIMIT_MS";

// Why the tool did not do what was asked.
struct Error {
    enum class Kind {
        NotStarted, // the system could not start it
        Refused,    // it answered with a failure
        TimedOut,   // it ran past the time limit and was ended
        Stopped,    // the application is closing
        Killed,     // a signal ended it before it answered
    };
    // Whether the tool ended without saying what it did: it may have done
    // its work before it was ended.
    bool unanswered() const { return kind == Kind::TimedOut || kind == Kind::Stopped || kind == Kind::Killed; }
    Kind kind = Kind::Refused;
    // NotStarted: the system's reason ("No such file or directory");
    // Refused: what the tool said (its error output, cut short), or its exit
    // status when it said nothing; TimedOut, Stopped, Killed: a sentence
    // saying so.
    std::string message;
};

// How much to take off a value read back. The tool ends it with a line feed
// of its own: most callers trim white space at both ends; a value that must
// read back byte for byte loses only that one line feed.
enum class Trim { Both, ToolNewline };

// The stored value (invalid UTF-8 replaced), none when there is no such
// item, or why it could not be read (a damaged keychain is not an empty one).
Result<std::optional<std::string>, Error> read(const std::string& service, const std::string& account,
                                               Trim trim = Trim::Both);

// The stored value, none when it could not be read for any reason.
std::optional<std::string> get(const std::string& service, const std::string& account, Trim trim = Trim::Both);

// Stores (or replaces) the value. A value holding a NUL is refused before
// the tool runs (an argument ends there). Each caller words its own message
// around the error.
Result<void, Error> set(const std::string& service, const std::string& account, const std::string& value);

// Removes the item. A missing item is no failure: the item is gone either
// way. Each caller words its own message around the error.
Result<void, Error> remove(const std::string& service, const std::string& account);

// The time limit of each run (shortened by `limit_override_env`).
std::chrono::milliseconds limit();

// Runs the tool with `args` under the same limit, for what the functions
// above do not ask (the code-signing identities, an item found by its
// service alone). Its exit status is the caller's to read.
Result<process::Ended, Error> run_tool(const std::vector<std::string>& args);

} // namespace keychain
