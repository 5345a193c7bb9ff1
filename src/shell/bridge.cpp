#include "shell/bridge.h"

#include <string>

namespace bridge {

namespace {

// The deepest nesting of arrays and objects in `text`, brackets inside
// strings not counted; stops counting past `limit`.
int nesting_depth(std::string_view text, int limit)
{
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                break;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

Result<json> parse_json(std::string_view text)
{
    if (nesting_depth(text, max_depth) > max_depth)
        return fail("invalid request: JSON nested deeper than " + std::to_string(max_depth) + " levels");
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        // what() starts with the library's "[json.exception.parse_error.N] ".
        std::string why = e.what();
        if (auto end = why.find("] "); why.starts_with("[json.") && end != std::string::npos)
            why.erase(0, end + 2);
        return fail("invalid request: " + why);
    }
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
