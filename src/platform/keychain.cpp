#include "platform/keychain.h"

#include "platform/process.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

namespace keychain {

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
    // A program argument ends at a NUL: the value would be stored cut.
    for (const std::string* text : {&service, &account, &value})
        if (text->find('\0') != std::string::npos)
            return SetOutcome::Refused;
    auto added = process::run({"security", "add-generic-password", "-U", "-s", service, "-a", account, "-w", value});
    if (!added)
        return fail(added.error().reason);
    return added->success() ? SetOutcome::Stored : SetOutcome::Refused;
}

void remove(const std::string& service, const std::string& account)
{
    (void)process::run({"security", "delete-generic-password", "-s", service, "-a", account});
}

} // namespace keychain
