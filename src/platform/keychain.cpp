/*
 * Runs the `security` tool for keychain reads, writes and deletions and turns what happens into a
 * keychain Error. Every public call goes through run(), which sets the time limit (or the
 * environment override), makes the tool lead its own process group, hooks in the current task
 * group's stop descriptor, and declines to start once a stop is requested. Exit status 44 is read
 * as "no such item": read() turns it into none and remove() into success. refusal() explains any
 * other failed exit from the exit code and the tool's error output.
 */
#include "platform/keychain.h"

#include "platform/http.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <cstdlib>

namespace keychain {

namespace {

// The real tool's exit status for "The specified item could not be found".
constexpr int exit_not_found = 44;

Result<process::Ended, Error> run(const std::vector<std::string>& argv)
{
    process::Options options;
    options.time_limit = time_limit;
    // The override replaces the 30 s limit outright rather than capping it, so a value of "500"
    // gives every run 500 ms.
    if (const char* value = std::getenv(limit_override_env); value && *value)
        options.time_limit = std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
    // Whatever the tool starts ends with it.
    options.own_group = true;
    if (auto* group = tasks::Group::current())
        options.stop_fd = group->stop_fd();
    // Checked before starting, so nothing is spawned while the application closes.
    if (tasks::stop_requested())
        return std::unexpected(Error{Error::Kind::Stopped, std::string(http::cancelled_text)});
    auto ran = process::run(argv, options);
    if (ran)
        return std::move(*ran);
    // NotStarted keeps the system's bare reason, while the other kinds carry a full sentence; a
    // Wait failure falls through to Refused with the process message.
    switch (ran.error().kind) {
    case process::Error::Kind::NotStarted:
        return std::unexpected(Error{Error::Kind::NotStarted, ran.error().reason});
    case process::Error::Kind::TimeLimit:
        return std::unexpected(Error{Error::Kind::TimedOut, ran.error().message});
    case process::Error::Kind::Stopped:
        return std::unexpected(Error{Error::Kind::Stopped, std::string(http::cancelled_text)});
    case process::Error::Kind::Wait:
        break;
    }
    return std::unexpected(Error{Error::Kind::Refused, ran.error().message});
}

Error refusal(const process::Ended& output)
{
    // No exit code means the tool did not exit normally, so a signal ended it.
    if (!output.exit_code)
        return {Error::Kind::Killed, "security was ended by a signal"};
    auto said = text_util::trim(output.err);
    if (!said.empty())
        return {Error::Kind::Refused, http::quote(said)};
    // Only reached when the error output is blank after trimming, for example "security exited
    // with status 1".
    return {Error::Kind::Refused, "security exited with status " + std::to_string(*output.exit_code)};
}

} // namespace

Result<std::optional<std::string>, Error> read(const std::string& service, const std::string& account, Trim trim)
{
    auto found = run({"security", "find-generic-password", "-s", service, "-a", account, "-w"});
    if (!found)
        return std::unexpected(std::move(found.error()));
    // Tested before success(), because exit 44 is a failure status that still gives a definite
    // answer.
    if (found->exit_code == exit_not_found)
        return std::optional<std::string>();
    if (!found->success())
        return std::unexpected(refusal(*found));
    auto text = utf8::lossy(found->out);
    if (trim == Trim::Both)
        return std::optional<std::string>(text_util::trim(text));
    // ToolNewline drops only the one line feed the tool adds, so "ab \n" reads back as "ab ".
    if (text.ends_with('\n'))
        text.pop_back();
    return std::optional<std::string>(std::move(text));
}

std::optional<std::string> get(const std::string& service, const std::string& account, Trim trim)
{
    // Every error collapses to none, so a caller of get() cannot tell a missing item from a failed
    // read.
    return read(service, account, trim).value_or(std::nullopt);
}

Result<void, Error> set(const std::string& service, const std::string& account, const std::string& value)
{
    // A program argument ends at a NUL: the value would be stored cut.
    for (const std::string* text : {&service, &account, &value})
        if (text->find('\0') != std::string::npos)
            return std::unexpected(Error{Error::Kind::Refused, "a value with a NUL character cannot be stored"});
    // -U replaces an existing item with the same service and account rather than failing.
    auto added = run({"security", "add-generic-password", "-U", "-s", service, "-a", account, "-w", value});
    if (!added)
        return std::unexpected(std::move(added.error()));
    if (!added->success())
        return std::unexpected(refusal(*added));
    return {};
}

Result<void, Error> remove(const std::string& service, const std::string& account)
{
    auto removed = run({"security", "delete-generic-password", "-s", service, "-a", account});
    if (!removed)
        return std::unexpected(std::move(removed.error()));
    // Not-found counts as success, because the item is absent either way.
    if (removed->exit_code == exit_not_found || removed->success())
        return {};
    return std::unexpected(refusal(*removed));
}

std::chrono::milliseconds limit()
{
    // Parses the override the same way run() does, so the reported limit matches the one applied.
    if (const char* value = std::getenv(limit_override_env); value && *value)
        return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
    return time_limit;
}

Result<process::Ended, Error> run_tool(const std::vector<std::string>& args)
{
    // "security" is prepended, so `args` starts at the subcommand.
    std::vector<std::string> argv{"security"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

} // namespace keychain
