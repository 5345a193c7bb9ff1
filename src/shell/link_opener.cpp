#include "shell/link_opener.h"

#include "config/app_config.h"
#include "platform/process.h"

#include <algorithm>
#include <cctype>

namespace shell {

bool allowed_link(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return false;
    for (const char* allowed : config::link_schemes)
        if (scheme == allowed)
            return true;
    return false;
}

Result<void> open_link(const std::string& url)
{
    if (!allowed_link(url))
        return fail("Only web, mail and phone links can be opened.");
    auto output = TRY(process::run({"open", url}));
    if (!output.success())
        return fail(output.err.empty() ? "Couldn't open the link." : output.err);
    return {};
}

} // namespace shell
