#pragma once

#include <string>
#include <string_view>

// Text that crosses to the page or into JSON must be valid UTF-8.
namespace utf8 {

bool valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD, one per maximal
// invalid subpart, the way decoders commonly do.
std::string lossy(std::string_view text);

} // namespace utf8
