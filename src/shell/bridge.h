#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <string>

// What both shells' bridges share: the request they accept and the envelope
// they answer with.
namespace bridge {

struct Request {
    std::string cmd;
    json args;
};

// `{"cmd": NAME, "args": {…}}`; a missing `args` means no arguments.
Result<Request> parse_request(const json& body);

// `{"ok":true,"value":…}` or `{"ok":false,"error":"…"}`.
std::string envelope(const Result<json>& result);

} // namespace bridge
