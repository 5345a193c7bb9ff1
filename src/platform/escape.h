#pragma once

#include <string>
#include <string_view>

// Values placed in generated source, markup or shown argument lists are
// escaped here, so one reading of "control character" holds everywhere.
namespace escape {

// C0 controls, DEL, or a C1 control (U+0080..U+009F, two bytes in UTF-8).
bool has_control(std::string_view text);

// For XML text and attribute values: & < > " ' as entities.
std::string xml(std::string_view text);

// The body of a Swift string literal: backslash, double quote, \n \r \t \0,
// and every other control character (C0, DEL, C1) as \u{HEX}, so a line feed
// in a value cannot end the literal.
std::string swift_literal(std::string_view text);

// A value in double quotes as a debug listing shows it: backslash, double
// quote, \n \r \t \0, and the other C0 controls and DEL as \u{hex}.
std::string debug_quoted(std::string_view text);

} // namespace escape
