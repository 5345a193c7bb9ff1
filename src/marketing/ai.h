#pragma once

// The one client of the cloud backend's AI function and its web search. Each
// call is one blocking POST with the signed-in user's token, made on the
// calling thread; nothing is kept between calls and nothing is retried.

#include "platform/json.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// Each AI request fails before sending anything when no one is signed in,
// and answers the service's JSON as it came, whatever its shape: the caller
// reads what it needs.
Result<json> call_proxy(std::string_view kind, std::string_view prompt);
// `image`: a reference picture in base64, sent as a PNG.
Result<json> call_proxy_image(std::string_view prompt, std::optional<std::string_view> image);
Result<json> call_proxy_vision(std::string_view image, std::string_view mime_type, std::string_view prompt);
Result<json> call_proxy_audio(std::string_view audio, std::string_view mime_type);

// One line per usable result ("title — description"), in the service's
// order. Never fails: signed out or any failure gives an empty list.
std::vector<std::string> firecrawl_search(std::string_view query);

// The `transcribe` command: the recording's text, trimmed ("" is a success).
Result<std::string> transcribe(std::string_view audio, std::string_view mime_type);

// An answer text as one JSON value, white space around it ignored; null
// when it is not exactly one.
json answer_value(std::string_view text);

// The web-search lines of a search answer; exposed for its reading rules.
std::vector<std::string> search_lines(const json& answer);

} // namespace ai
