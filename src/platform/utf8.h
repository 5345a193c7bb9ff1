#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that crosses to the page or into JSON must be valid UTF-8.
namespace utf8 {

// One step of decoding: a valid sequence of `length` bytes holding `code`,
// or, when `valid` is false, the maximal invalid subpart of `length` bytes
// (at least one), none of which starts a valid sequence.
struct Step {
    bool valid;
    size_t length;
    char32_t code;
};

// Decodes the sequence at `pos`, which must be inside `text`.
Step decode(std::string_view text, size_t pos);

bool valid(std::string_view text);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append(std::string& out, char32_t code);

// The text with every invalid sequence replaced by U+FFFD, one per maximal
// invalid subpart, the way decoders commonly do.
std::string lossy(std::string_view text);

} // namespace utf8
