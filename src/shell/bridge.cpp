#include "shell/bridge.h"

#include <string>

namespace bridge {

Result<json> parse_json(std::string_view text)
{
    auto value = json_io::parse(text);
    if (!value)
        return fail("invalid request: " + value.error());
    return value;
}

Result<Request> parse_request(const json& body)
{
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
        return fail("invalid request: expected {\"cmd\": NAME, \"args\": {…}}");
    return Request{body["cmd"].get<std::string>(), body.contains("args") ? body["args"] : json::object()};
}

std::string envelope(const Result<json>& result)
{
    ojson out; // "ok" first, as readers of the raw text expect
    if (result) {
        out["ok"] = true;
        out["value"] = *result;
    } else {
        out["ok"] = false;
        out["error"] = result.error();
    }
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace bridge
