/*
 * Checks an address's scheme, compared in lower case, against the configured list and refuses any
 * address holding a control character, then hands an allowed one to the system's open command
 * under the hand-over time limit.
 */
#include "shell/link_opener.h"

#include "config/app_config.h"
#include "core/core_texts.h"
#include "platform/process.h"
#include "platform/text_util.h"

#include <algorithm>

namespace shell {

bool allowed_link(std::string_view url)
{
    auto colon = url.find(':');
    // No colon, or a colon first, leaves no scheme to check.
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string scheme = text_util::lower_ascii(url.substr(0, colon));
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
        return fail(std::string(core::texts::link_not_allowed));
    process::Options options;
    options.time_limit = process::hand_over_time_limit;
    auto output = TRY(process::run({"open", url}, options));
    // A failed open with nothing on stderr still answers with the stock not-opened text.
    if (!output.success())
        return fail(output.err.empty() ? std::string(core::texts::link_not_opened) : output.err);
    return {};
}

} // namespace shell
