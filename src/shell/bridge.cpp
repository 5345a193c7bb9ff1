#include "shell/bridge.h"

#include "platform/kept_memory.h"

#include <string>

namespace bridge {

Result<json> parse_json(std::string_view text)
{
    auto value = json_io::parse(text);
    if (!value)
        return fail("invalid request: " + value.error());
    return value;
}

Result<Request> parse_request(json body)
{
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
        return fail("invalid request: expected {\"cmd\": NAME, \"args\": {…}}");
    auto args = body.find("args");
    return Request{body["cmd"].get<std::string>(), args != body.end() ? std::move(*args) : json::object()};
}

std::string envelope(const Result<json>& result)
{
    // What the answer was made of stays kept for the next one a while.
    kept_memory::note_use();
    // Written around the value's own text: the value is neither copied into
    // a second document nor written twice. "ok" first, as readers of the raw
    // text expect.
    std::string out;
    if (result) {
        constexpr std::string_view head = R"({"ok":true,"value":)";
        out.reserve(head.size() + json_io::text_size(*result) + 1);
        out += head;
        json_io::append(out, *result);
    } else {
        out += R"({"ok":false,"error":)";
        json_io::append_string(out, result.error());
    }
    out += '}';
    return out;
}

} // namespace bridge
