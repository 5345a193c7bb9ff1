#include "platform/json.h"

#include <set>

namespace json_strict {

std::optional<json> parse(std::string_view text, const Watched& watched)
{
    struct Level {
        bool is_object;
        std::string last_key;
        std::set<std::string> keys;
    };
    std::vector<Level> stack;
    std::vector<std::string> path; // the keys leading to the innermost open value
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (!stack.empty())
                path.push_back(stack.back().is_object ? stack.back().last_key : std::string());
            stack.push_back({event == json::parse_event_t::object_start, {}, {}});
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!stack.empty())
                stack.pop_back();
            if (!path.empty())
                path.pop_back();
            break;
        case json::parse_event_t::key: {
            auto& level = stack.back();
            level.last_key = parsed.get<std::string>();
            if (!level.keys.insert(level.last_key).second && watched(path))
                repeated = true;
            break;
        }
        case json::parse_event_t::value:
            break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated)
        return std::nullopt;
    return value;
}

} // namespace json_strict
