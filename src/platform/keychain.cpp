#include "platform/keychain.h"

#include "platform/process.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <string_view>

namespace keychain {

namespace {

// The process layer words a start failure "failed to run `NAME`: REASON";
// callers here word their own message around the bare reason.
std::string start_reason(const std::string& message)
{
    constexpr std::string_view separator = "`: ";
    if (message.starts_with("failed to run `"))
        if (auto at = message.find(separator); at != std::string::npos)
            return message.substr(at + separator.size());
    return message;
}

} // namespace

std::optional<std::string> get(const std::string& service, const std::string& account, Trim trim)
{
    auto found = process::run({"security", "find-generic-password", "-s", service, "-a", account, "-w"});
    if (!found || !found->success())
        return std::nullopt;
    auto text = utf8::lossy(found->out);
    return std::string(trim == Trim::Both ? text_util::trim(text) : text_util::trim_end(text));
}

Result<SetOutcome> set(const std::string& service, const std::string& account, const std::string& value)
{
    auto added = process::run({"security", "add-generic-password", "-U", "-s", service, "-a", account, "-w", value});
    if (!added)
        return fail(start_reason(added.error()));
    return added->success() ? SetOutcome::Stored : SetOutcome::Refused;
}

void remove(const std::string& service, const std::string& account)
{
    (void)process::run({"security", "delete-generic-password", "-s", service, "-a", account});
}

} // namespace keychain
