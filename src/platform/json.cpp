#include "platform/json.h"

#include <algorithm>
#include <set>

json sorted_keys(const json& value)
{
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value)
            out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (const auto& [key, _] : value.items())
        keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    json out = json::object();
    for (const std::string* key : keys)
        out[*key] = sorted_keys(value.at(*key));
    return out;
}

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
