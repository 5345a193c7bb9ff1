#pragma once

#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>

// Standard base64 with padding, as images and HTTP headers carry it.
namespace base64 {

std::string encode(std::string_view bytes);
// The same text written onto the end of `out`, with no copy between.
void append(std::string& out, std::string_view bytes);

// None when anything but standard base64 is in the text.
std::optional<std::string> decode(std::string_view text);

// The same strict decoding, with a one-line description of the first fault
// ("invalid character ' ' at offset 4") for messages that show it.
Result<std::string> decode_described(std::string_view text);

} // namespace base64
