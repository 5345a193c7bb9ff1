#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard base64 with padding, as images and HTTP headers carry it.
namespace base64 {

std::string encode(std::string_view bytes);

// None when anything but standard base64 is in the text.
std::optional<std::string> decode(std::string_view text);

} // namespace base64
