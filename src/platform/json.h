#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

using json = nlohmann::json;
// For records whose stored field order matters.
using ojson = nlohmann::ordered_json;

namespace json_type {

// The kind of a value as our decoding errors name it ("string", "map", ...).
inline std::string_view name(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer";
    case json::value_t::number_float:
        return "floating point";
    case json::value_t::string:
        return "string";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

} // namespace json_type
