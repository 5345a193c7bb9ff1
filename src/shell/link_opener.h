#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>

namespace shell {

// Whether an address may leave the page: http, https, mailto and tel only.
bool allowed_link(std::string_view url);

// Hands an allowed address to the system's `open`; anything else is refused.
Result<void> open_link(const std::string& url);

} // namespace shell
