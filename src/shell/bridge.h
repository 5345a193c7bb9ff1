#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <string>
#include <string_view>

// What both shells' bridges share: the request they accept and the envelope
// they answer with.
namespace bridge {

struct Request {
    std::string cmd;
    json args;
};

// Parses a request body's text through the one JSON reader (nesting past
// json_io::max_depth refused); the failure names what is wrong with the text.
Result<json> parse_json(std::string_view text);

// `{"cmd": NAME, "args": {…}}`; a missing `args` means no arguments. The
// arguments are moved out of `body`, not copied.
Result<Request> parse_request(json body);

// `{"ok":true,"value":…}` or `{"ok":false,"error":"…"}`, the value's text
// written once, in place; invalid UTF-8 becomes U+FFFD.
std::string envelope(const Result<json>& result);

} // namespace bridge
