#pragma once

// Small text helpers for reading what agents and tools print.

#include <string>
#include <string_view>
#include <vector>

namespace text_util {

// Without Unicode white space (the White_Space property) at both ends, or at
// the end only.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII letters lowered; every other byte unchanged.
std::string lower_ascii(std::string_view text);

// Lower case by Unicode's mapping (the C.UTF-8 locale's tables, whatever
// the process's locale; İ becomes two code points), the text decoded as
// UTF-8 with invalid bytes replaced.
std::string lower_unicode(std::string_view text);

// Each byte as two lower-case hex digits.
std::string hex_lower(std::string_view bytes);

// Lines split at line feeds, each without its line feed and a carriage
// return before it; a last line without a line feed still counts, and the
// empty rest after a final line feed does not.
std::vector<std::string_view> lines(std::string_view text);

} // namespace text_util
