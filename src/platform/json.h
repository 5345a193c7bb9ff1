#pragma once

// Our `_json` below reads into the ordered type; nlohmann's own would sort.
#ifndef JSON_USE_GLOBAL_UDLS
#define JSON_USE_GLOBAL_UDLS 0
#endif
#include <nlohmann/json.hpp>

#include "platform/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Objects keep their keys in insertion order, so records reach files and the
// page in their field order, and stored documents read back unchanged.
using json = nlohmann::ordered_json;

inline json operator""_json(const char* text, std::size_t size)
{
    return json::parse(text, text + size);
}

// The value with the keys of every object, at any depth, in ascending byte
// order: for documents stored as sorted maps. Recursive: only for values
// read through json_io::parse (or built here), whose depth is bounded.
json sorted_keys(const json& value);
// The same from a value given up: its values move into place, only the
// keys are copied, so sorting costs one object's members at a time rather
// than a second copy of the whole value.
json sorted_keys(json&& value);

// The value of `key` when `object` is an object that holds it; null
// otherwise.
inline const json* member(const json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// As above, and only when the value is of `type`.
inline const json* member(const json& object, std::string_view key, json::value_t type)
{
    const json* value = member(object, key);
    return value && value->type() == type ? value : nullptr;
}

// The text of `key` when `object` is an object that holds it as a string;
// empty otherwise.
inline std::string_view member_text(const json& object, std::string_view key)
{
    const json* value = member(object, key, json::value_t::string);
    return value ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// A list of records, each written by the to_json beside its type; records
// handed over by move are moved into the list, their texts not copied.
template <class Records>
json json_list(Records&& records)
{
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(std::size(records));
    for (auto& record : records) {
        if constexpr (std::is_rvalue_reference_v<Records&&>)
            list.push_back(json(to_json(std::move(record))));
        else
            list.push_back(json(to_json(record)));
    }
    return list;
}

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

// The one reader for JSON from anywhere outside the program: the page,
// web answers, AI texts, tool output, stored files, keychain values.
namespace json_io {

// Deeper values are refused: copying, writing and comparing a value recurse
// once per level.
inline constexpr size_t max_depth = 512;

// More values are refused: each costs tens of bytes in memory, however few
// its text takes ("[]," is three), so the bytes alone do not bound memory.
inline constexpr size_t max_values = size_t(1) << 20;

// One JSON value, keys in the text's order (a repeated key keeps its first
// place and its last value, as the library's own parser does). Every failure
// of the library, a number out of double's range, a value nested deeper
// than max_depth, more than max_values values, a NUL byte and trailing text
// all become the message. Time and memory are linear in the text's size,
// however many keys an object holds (their index hashes with a key drawn
// per process).
Result<json> parse(std::string_view text);

// Which objects must not name a key twice: given the keys that lead to the
// object from the top ("" for a step into a list), outermost first.
using UniqueKeys = std::function<bool(const std::vector<std::string>& path)>;

// Why a text was refused: a repeated key apart from every other fault.
struct Error {
    enum class Kind { Invalid, DuplicateKey };
    Kind kind = Kind::Invalid;
    std::string message;
};

// As above, and an object that `unique` picks naming a key twice is a
// DuplicateKey error, "duplicate field `KEY`" (the parser would silently
// keep the last).
Result<json, Error> parse(std::string_view text, const UniqueKeys& unique);

// Writing: the same text as the library's compact dump with invalid UTF-8
// replaced by U+FFFD (`dump(-1, ' ', false, error_handler_t::replace)`),
// byte for byte, written straight onto the end of `out`. Runs of plain text
// in a string are copied whole instead of byte by byte.
void append(std::string& out, const json& value);
void append_string(std::string& out, std::string_view text);

// Writing for sending: as append, except that a string of at least
// `whole_from` bytes that goes out as it is (valid UTF-8, nothing to escape)
// is not copied. Only its quotes go into `out`; `spliced` gets where its text
// belongs (the offset in `out` after the opening quote) and the text itself,
// which the caller sends from the value while the value lives.
struct Splice {
    size_t at;
    std::string_view text;
};
void append_spliced(std::string& out, const json& value, size_t whole_from, std::vector<Splice>& spliced);

// About the size of the value's text, for reserving its room once: strings,
// keys and punctuation counted exactly, escapes not, scalars as 4 bytes;
// strings of `whole_from` bytes or more as their quotes alone.
size_t text_size(const json& value, size_t whole_from = SIZE_MAX);

} // namespace json_io

// Reading records: the text every failed read starts with, and a record's
// fields by name. The errors name the record and the field the way the
// page's argument errors do.
namespace json_io {

inline constexpr std::string_view failed_to_read = "Failed to read JSON: ";

// A text from outside as JSON; the error is the reader's text.
inline Result<json> read_json(std::string_view text)
{
    auto value = parse(text);
    if (!value)
        return fail(std::string(failed_to_read) + value.error());
    return value;
}

// The reader's text for a value that read but is not the record expected.
inline std::string read_error(std::string_view detail)
{
    return std::string(failed_to_read) + std::string(detail);
}

// "invalid type: KIND, expected WHAT".
inline std::string invalid_type(const json& value, std::string_view expected)
{
    return "invalid type: " + std::string(json_type::name(value)) + ", expected " + std::string(expected);
}

// Whether an error about a field of the wrong type names it (" for `KEY`").
enum class FieldNaming { Named, Unnamed };

// A field's name as a template argument: `Fields<"id", "name">`.
template <size_t N>
struct FieldName {
    char text[N]{};

    consteval FieldName(const char (&name)[N])
    {
        for (size_t i = 0; i < N; ++i)
            text[i] = name[i];
    }

    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

// What Fields does once a key is known: the field at its place in the
// declared names (an array record holds its fields in that order).
class FieldsAt {
public:
    FieldsAt(const json& value, const char* record, std::span<const std::string_view> names, FieldNaming naming,
             std::string where)
        : m_value(value),
          m_record(record),
          m_names(names),
          m_naming(naming),
          m_where(std::move(where))
    {
    }

    // An object, or an array of at least `least` fields and at most all.
    Result<void> check_shape(size_t least = 0) const
    {
        if (m_value.is_array()) {
            if (m_value.size() > m_names.size() || m_value.size() < least)
                return fail("invalid length " + std::to_string(m_value.size()) + ", expected " + m_record + " with "
                            + std::to_string(m_names.size()) + " elements" + m_where);
            return {};
        }
        return check_object();
    }

    // An object only.
    Result<void> check_object() const
    {
        if (m_value.is_object())
            return {};
        return fail(invalid_type(m_value, m_record) + m_where);
    }

protected:
    const json* get(size_t place) const
    {
        if (m_value.is_array())
            return place < m_value.size() ? &m_value[place] : nullptr;
        auto it = m_value.find(m_names[place]);
        return it == m_value.end() ? nullptr : &*it;
    }

    Result<const json*> required(size_t place) const
    {
        const json* field = get(place);
        if (!field)
            return fail(missing(place));
        return field;
    }

    std::string missing(size_t place) const { return "missing field `" + std::string(m_names[place]) + "`" + m_where; }

    std::string wrong_type(const json& field, size_t place, std::string_view expected) const
    {
        std::string out = invalid_type(field, expected);
        if (m_naming == FieldNaming::Named)
            out += " for `" + std::string(m_names[place]) + "`";
        return out + m_where;
    }

    Result<std::string> text(size_t place) const
    {
        const json* field = TRY(required(place));
        if (!field->is_string())
            return fail(wrong_type(*field, place, "a string"));
        return field->get<std::string>();
    }

    Result<std::optional<std::string>> opt_text(size_t place) const
    {
        const json* field = get(place);
        if (!field || field->is_null())
            return std::optional<std::string>();
        if (!field->is_string())
            return fail(wrong_type(*field, place, "a string"));
        return std::optional<std::string>(field->get<std::string>());
    }

    Result<bool> boolean(size_t place) const
    {
        const json* field = TRY(required(place));
        if (!field->is_boolean())
            return fail(wrong_type(*field, place, "a boolean"));
        return field->get<bool>();
    }

    Result<int64_t> i64(size_t place, std::string_view expected) const
    {
        const json* field = TRY(required(place));
        bool fits = field->is_number_integer()
            && (!field->is_number_unsigned() || field->get<uint64_t>() <= uint64_t(INT64_MAX));
        if (!fits)
            return fail(wrong_type(*field, place, expected));
        return field->get<int64_t>();
    }

    Result<uint64_t> u64(size_t place) const
    {
        const json* field = TRY(required(place));
        if (!field->is_number_unsigned())
            return fail(wrong_type(*field, place, "u64"));
        return field->get<uint64_t>();
    }

private:
    const json& m_value;
    std::string m_record;
    std::span<const std::string_view> m_names;
    FieldNaming m_naming;
    std::string m_where;
};

} // namespace detail

// The fields of a record named `Names`, read from an object (by name) or an
// array (in that order), unknown keys ignored. A field is read by its key,
// and a key the record does not declare is refused by the compiler, so no
// read can reach a field it did not mean. The record's name is as the errors
// give it ("struct User").
template <FieldName... Names>
class Fields : public detail::FieldsAt {
public:
    static constexpr std::array<std::string_view, sizeof...(Names)> names{Names.view()...};

    // One of the declared names, checked as the program compiles.
    class Key {
    public:
        consteval Key(const char* name)
            : m_place(place_of(name))
        {
        }

        constexpr std::string_view name() const { return names[m_place]; }

    private:
        friend Fields;

        static consteval size_t place_of(std::string_view name)
        {
            for (size_t place = 0; place < names.size(); ++place)
                if (names[place] == name)
                    return place;
            throw "not a field this record declares";
        }

        size_t m_place;
    };

    // `where` ends every error: where the record stands in its list (" at
    // row 3").
    Fields(const json& value, const char* record, FieldNaming naming = FieldNaming::Named, std::string where = {})
        : FieldsAt(value, record, names, naming, std::move(where))
    {
    }

    // The field, or null when the record leaves it out.
    const json* get(Key key) const { return FieldsAt::get(key.m_place); }

    // The field, which the record must hold.
    Result<const json*> required(Key key) const { return FieldsAt::required(key.m_place); }

    std::string missing(Key key) const { return FieldsAt::missing(key.m_place); }

    std::string wrong_type(const json& field, Key key, std::string_view expected) const
    {
        return FieldsAt::wrong_type(field, key.m_place, expected);
    }

    // A text the record must hold.
    Result<std::string> text(Key key) const { return FieldsAt::text(key.m_place); }

    // Empty when absent or null.
    Result<std::string> text_or_empty(Key key) const
    {
        auto field = TRY(opt_text(key));
        return field ? std::move(*field) : std::string();
    }

    // None when absent or null.
    Result<std::optional<std::string>> opt_text(Key key) const { return FieldsAt::opt_text(key.m_place); }

    Result<bool> boolean(Key key) const { return FieldsAt::boolean(key.m_place); }

    // A whole number in int64_t's range; `expected` names the type in the
    // error.
    Result<int64_t> i64(Key key, std::string_view expected = "i64") const
    {
        return FieldsAt::i64(key.m_place, expected);
    }

    // A whole number of zero or more.
    Result<uint64_t> u64(Key key) const { return FieldsAt::u64(key.m_place); }
};

} // namespace json_io
