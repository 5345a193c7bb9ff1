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

// The length of the text of `bytes` bytes.
constexpr size_t encoded_size(size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}
// What `append` needs free in `out` for `bytes` bytes: their text and the
// byte the encoder ends it with. With that reserved beforehand, the text is
// written in place, never into a larger copy.
constexpr size_t room(size_t bytes)
{
    return encoded_size(bytes) + 1;
}

// The URL-safe alphabet ('-' and '_' for '+' and '/') without padding, as
// a web address or a sign-in challenge carries it.
std::string encode_url_safe(std::string_view bytes);

// None when anything but standard base64 is in the text.
std::optional<std::string> decode(std::string_view text);

// The first fault of a text that is not standard base64.
struct Fault {
    enum class Kind {
        Character,  // outside the alphabet, at `offset`
        Length,     // not a multiple of 4
        Padding,    // misplaced or too long, from `offset`
        LastSymbol, // bits left over
    };
    Kind kind = Kind::Character;
    size_t offset = 0;
    std::string message; // for messages that show it: "invalid character ' ' at offset 4"
};

// The same strict decoding, saying what is wrong when it fails.
Result<std::string, Fault> decode_described(std::string_view text);

} // namespace base64
