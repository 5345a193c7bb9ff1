#pragma once

// A web service's error answer as the user reads it: the service's own words
// where its body has them, else what the status means. A raw body, markup or
// a parser's text is never shown.

#include <string>
#include <string_view>

namespace service_error {

// What a status means, for an answer whose body says nothing readable.
inline constexpr std::string_view refused = "the service refused the request";
inline constexpr std::string_view not_signed_in = "the service did not accept the sign-in";
inline constexpr std::string_view not_allowed = "the service did not allow this";
inline constexpr std::string_view not_found = "the service could not find what was asked for";
inline constexpr std::string_view too_slow = "the service took too long to answer";
inline constexpr std::string_view too_large = "the request was too large for the service";
inline constexpr std::string_view busy = "the service is busy";
inline constexpr std::string_view unreachable = "the service could not be reached";
inline constexpr std::string_view broken = "the service had an internal error";
inline constexpr std::string_view other = "the service answered with an error";

// Bodies larger than this are not searched for words: an error answer that
// big is a page or a dump, not a message.
inline constexpr size_t max_searched = 64u << 10;

// The words of an error answer of `status` (400 or above) whose body is
// `body`: the first non-blank text of `message`, `error_description`, `msg`,
// `error` or `hint` (also inside an object under one of them, as
// {"error":{"message":…}}), a JSON string, or a short plain text; white space
// runs become one space and long words are cut as http::quote cuts them.
// Anything else (markup, bytes that are not UTF-8, a huge body) gives the
// status's meaning.
std::string words(long status, std::string_view body);

// What the status means alone.
std::string_view meaning(long status);

} // namespace service_error
