#pragma once

// Reading the cloud's records from JSON: a record comes as an object (fields
// by name, unknown keys ignored) or as an array of its fields in order. The
// errors name the record and the field the way the page's argument errors do.

#include "cloud/cloud_texts.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// One field of a record read from an object (by name) or an array (by place).
class Fields {
public:
    Fields(const json& value, const char* record, std::initializer_list<const char*> names)
        : m_value(value),
          m_record(record),
          m_names(names)
    {
    }

    // `least`: how many fields the array form must hold at the least.
    Result<void> check_shape(size_t least = 0) const
    {
        if (m_value.is_object())
            return {};
        if (m_value.is_array()) {
            if (m_value.size() > m_names.size() || m_value.size() < least)
                return fail("invalid length " + std::to_string(m_value.size()) + ", expected " + m_record + " with "
                            + std::to_string(m_names.size()) + " elements");
            return {};
        }
        return fail(std::string("invalid type: ") + std::string(json_type::name(m_value)) + ", expected " + m_record);
    }

    // The field, or null when the record leaves it out.
    const json* get(size_t index) const
    {
        if (m_value.is_array())
            return index < m_value.size() ? &m_value[index] : nullptr;
        auto it = m_value.find(m_names[index]);
        return it == m_value.end() ? nullptr : &*it;
    }

    std::string missing(size_t index) const { return std::string("missing field `") + m_names[index] + "`"; }

    // A required text fails when absent; an optional one is empty when absent or null.
    Result<std::string> text(size_t index, bool required) const
    {
        const json* field = get(index);
        if (!field || (field->is_null() && !required)) {
            if (required)
                return fail(missing(index));
            return std::string();
        }
        if (!field->is_string())
            return fail(wrong_type(*field, index, "a string"));
        return field->get<std::string>();
    }

    // None when absent or null.
    Result<std::optional<std::string>> opt_text(size_t index) const
    {
        const json* field = get(index);
        if (!field || field->is_null())
            return std::optional<std::string>();
        if (!field->is_string())
            return fail(wrong_type(*field, index, "a string"));
        return std::optional<std::string>(field->get<std::string>());
    }

    Result<bool> boolean(size_t index) const
    {
        const json* field = get(index);
        if (!field)
            return fail(missing(index));
        if (!field->is_boolean())
            return fail(wrong_type(*field, index, "a boolean"));
        return field->get<bool>();
    }

    Result<int64_t> i64(size_t index) const
    {
        const json* field = get(index);
        if (!field)
            return fail(missing(index));
        bool fits = field->is_number_integer()
            && (!field->is_number_unsigned() || field->get<uint64_t>() <= uint64_t(INT64_MAX));
        if (!fits)
            return fail(wrong_type(*field, index, "i64"));
        return field->get<int64_t>();
    }

    std::string wrong_type(const json& field, size_t index, const char* expected) const
    {
        return std::string("invalid type: ") + std::string(json_type::name(field)) + ", expected " + expected + " for `"
            + m_names[index] + "`";
    }

private:
    const json& m_value;
    std::string m_record;
    std::vector<const char*> m_names;
};

// An answer's body as JSON; the error is the reader's text.
inline Result<json> read_json(std::string_view body)
{
    auto value = json_io::parse(body);
    if (!value)
        return fail(std::string(texts::failed_to_read_json) + value.error());
    return value;
}

// The reader's text for a record that did not read.
inline std::string read_error(const std::string& detail)
{
    return std::string(texts::failed_to_read_json) + detail;
}

} // namespace cloud
