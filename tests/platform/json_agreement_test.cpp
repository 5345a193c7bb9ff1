#include "json_kinds.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The reader's own paths (the quick reader, the builder over the library's
// events, the library's messages) and the writer must agree with the
// library byte for byte. Texts and values are drawn from a fixed seed, so a
// failure names a case that repeats.
namespace json_agreement {

using testing_support::json_kinds;
using Random = std::mt19937_64;

constexpr uint64_t seed = 20240538;

size_t pick(Random& random, size_t count)
{
    return std::uniform_int_distribution<size_t>(0, count - 1)(random);
}

bool chance(Random& random, size_t percent)
{
    return pick(random, 100) < percent;
}

template <class T, size_t N>
const T& one_of(Random& random, const T (&items)[N])
{
    return items[pick(random, N)];
}

// What a failure prints: the text with every byte visible.
std::string shown(std::string_view text)
{
    return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// What a scan outside strings sees of a text: how deep its brackets go, how
// many keys it names (one ':' each) and whether a NUL stands between tokens.
// Strings are skipped as the library's lexer reads them, so up to the first
// fault the scan and the parser agree.
struct Outline {
    size_t deepest = 0;
    size_t keys = 0;
    bool nul = false;
};

Outline outline(std::string_view text)
{
    Outline seen;
    // The reader refuses every NUL byte with its own message: between tokens
    // the library would stop reading there, and inside a string one must be
    // escaped anyway.
    seen.nul = text.find('\0') != std::string_view::npos;
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            seen.deepest = std::max(seen.deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ':') {
            ++seen.keys;
        }
    }
    return seen;
}

// Where the reader refuses a text the library reads, on purpose and as
// json.h says: nesting deeper than max_depth, and any NUL byte (between
// tokens the library stops reading, and the rest would go unseen).
// Everything else the library reads, the reader reads to the same value.
bool refused_on_purpose(const Outline& text)
{
    return text.deepest > json_io::max_depth || text.nul;
}

size_t members(const json& value)
{
    size_t count = value.is_object() ? value.size() : 0;
    if (value.is_structured())
        for (const auto& item : value)
            count += members(item);
    return count;
}

// Pieces of string text: plain, what must be escaped, UTF-8 of every length
// and its edges, and (only for the writer) bytes that are not UTF-8.
const std::string_view valid_pieces[] = {
    "a",
    "key",
    " ",
    "/",
    "\"",
    "\\",
    "\n",
    "\t",
    "\b",
    "\f",
    "\r",
    std::string_view("\0", 1),
    "\x01",
    "\x1f",
    "\x7f",
    "\xc2\x80",
    "é",
    "\xdf\xbf",
    "\xe0\xa0\x80",
    "€",
    "\xef\xbf\xbf",
    "😀",
    "\xf4\x8f\xbf\xbf",
};
const std::string_view invalid_pieces[] = {
    "\xff", "\x80", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xed\xbf\xbf", "\xe2\x82", "\xf4\x90\x80\x80", "\xf0\x9f",
};

enum class Utf8 { Valid, AnyBytes };

std::string random_text(Random& random, Utf8 utf8)
{
    std::string text;
    // Long plain runs take the eight-bytes-at-a-time paths.
    if (chance(random, 5))
        text.assign(pick(random, 300), 'p');
    for (size_t n = pick(random, 8); n > 0; --n) {
        if (utf8 == Utf8::AnyBytes && chance(random, 15))
            text += one_of(random, invalid_pieces);
        else
            text += one_of(random, valid_pieces);
        if (chance(random, 20))
            text.append(pick(random, 20), 'q');
    }
    return text;
}

json random_number(Random& random)
{
    using Limits = std::numeric_limits<int64_t>;
    switch (pick(random, 8)) {
    case 0:
        return int64_t(pick(random, 2000)) - 1000;
    case 1:
        return one_of(
            random,
            {Limits::min(), Limits::max(), int64_t(-999999999999999999), int64_t(-1000000000000000000), int64_t(0)});
    case 2:
        return one_of(random,
                      {std::numeric_limits<uint64_t>::max(), uint64_t(999999999999999999),
                       uint64_t(1000000000000000000), uint64_t(Limits::max()) + 1});
    case 3:
        return uint64_t(random());
    case 4:
        return int64_t(random());
    case 5:
        return one_of(random,
                      {0.0, -0.0, 0.1, 1.0, 1e300, -1e-300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                       123456789012345678.0});
    case 6:
        return double(int64_t(pick(random, 2000)) - 1000) / 8;
    default: {
        // Any finite double, its bits drawn at random.
        double d = std::bit_cast<double>(uint64_t(random()));
        return std::isfinite(d) ? d : 0.5;
    }
    }
}

json random_value(Random& random, size_t depth, Utf8 utf8)
{
    const size_t kind = pick(random, depth == 0 ? 6 : 9);
    switch (kind) {
    case 0:
        return nullptr;
    case 1:
        return chance(random, 50);
    case 2:
    case 3:
        return random_number(random);
    case 4:
    case 5:
        return random_text(random, utf8);
    case 6: {
        json list = json::array();
        for (size_t n = pick(random, 5); n > 0; --n)
            list.push_back(random_value(random, depth - 1, utf8));
        return list;
    }
    default: {
        // Keys from a small pool repeat; now and then an object passes the
        // size at which the reader finds keys through an index.
        static const std::string pool[] = {"a", "b", "k", "é", "", "a\nb", "key", "Key", "k1", "k2"};
        json object = json::object();
        const size_t count = depth <= 2 && chance(random, 10) ? 17 + pick(random, 24) : pick(random, 5);
        for (size_t n = 0; n < count; ++n) {
            std::string key = chance(random, 50) ? random_text(random, utf8) : one_of(random, pool);
            if (count > 16)
                key = "k" + std::to_string(pick(random, 40));
            object[key] = random_value(random, depth - 1, utf8);
        }
        return object;
    }
    }
}

// Tokens at the edges of what the library reads: numbers (some read only
// as floating point), literals, and strings with escapes that are almost
// right.
const std::string_view tokens[] = {
    "0",
    "-0",
    "0e0",
    "-0.0e-0",
    "1E+2",
    "1e400",
    "-1e400",
    "1e-400",
    "1.7976931348623157e308",
    "1.7976931348623159e308",
    "4.9e-324",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "999999999999999999",
    "1000000000000000000",
    "-999999999999999999",
    "123456789012345678901234567890",
    "0.",
    ".5",
    "01",
    "-01",
    "-",
    "1e",
    "1e+",
    "+1",
    "0x10",
    "1.e3",
    "Infinity",
    "NaN",
    "1_000",
    "tRue",
    "nul",
    "true",
    "false",
    "null",
    R"("\ud800")",
    R"("\udc00x")",
    R"("\ud800\u0041")",
    R"("\uD83D\uDE00")",
    R"("\u00")",
    R"("\x")",
    R"("\u0000")",
    R"("\/")",
};

const std::string_view spaces[] = {"", "", "", " ", "\n", "\t\r\n "};

void write_escaped(Random& random, std::string& out, std::string_view text)
{
    static constexpr char lower[] = "0123456789abcdef", upper[] = "0123456789ABCDEF";
    auto escape_unit = [&](uint32_t unit) {
        const char* hex = chance(random, 50) ? lower : upper;
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(unit >> shift) & 0xF];
    };
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t point = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const bool must = c < 0x20 || c == '"' || c == '\\';
        if ((must || chance(random, 10)) && point >= 0x10000) {
            escape_unit(0xD800 + ((point - 0x10000) >> 10));
            escape_unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else if (must || chance(random, 10)) {
            const std::string_view shorts = "\"\\\b\f\n\r\t";
            const size_t at = shorts.find(char(c));
            if (at != std::string_view::npos && chance(random, 70))
                out += std::string{'\\', "\"\\bfnrt"[at]};
            else
                escape_unit(point);
        } else if (c == '/' && chance(random, 30)) {
            out += "\\/";
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

void write_number(Random& random, std::string& out, const json& value)
{
    if (value.is_number_float() && chance(random, 50)) {
        char digits[40];
        std::snprintf(digits, sizeof digits, chance(random, 50) ? "%.*g" : "%.*e", int(1 + pick(random, 17)),
                      value.get<double>());
        out += digits;
        return;
    }
    out += value.dump();
    if (!value.is_number_float() && chance(random, 10))
        out += one_of<std::string_view>(random, {".0", "e0", "E+00", ".5e-1"});
}

// The value as a text of any valid form: spaces between tokens, escapes
// where none are needed, other number forms, and repeated keys.
void write_text(Random& random, std::string& out, const json& value)
{
    out += one_of(random, spaces);
    switch (value.type()) {
    case json::value_t::string:
        write_escaped(random, out, value.get_ref<const std::string&>());
        break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        if (chance(random, 3))
            out += one_of(random, tokens);
        else
            write_number(random, out, value);
        break;
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            out += std::exchange(first, false) ? "" : ",";
            write_text(random, out, item);
        }
        out += one_of(random, spaces);
        out += ']';
        break;
    }
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            const size_t times = chance(random, 10) ? 2 : 1;
            for (size_t n = 0; n < times; ++n) {
                out += std::exchange(first, false) ? "" : ",";
                out += one_of(random, spaces);
                write_escaped(random, out, key);
                out += one_of(random, spaces);
                out += ':';
                write_text(random, out, n == 0 ? item : random_value(random, 1, Utf8::Valid));
            }
        }
        out += one_of(random, spaces);
        out += '}';
        break;
    }
    default:
        out += value.dump();
    }
    out += one_of(random, spaces);
}

// One small change of the kind that turns a text invalid, or valid in an
// unexpected way.
void mutate(Random& random, std::string& text)
{
    static constexpr char bytes[] = "{}[]:,\"\\09-+.eE \n\x01\x7f\x80\xbf\xc3\xed\xef\xf0\xfftnu";
    const char byte = chance(random, 5) ? '\0' : bytes[pick(random, sizeof bytes - 1)];
    const size_t at = text.empty() ? 0 : pick(random, text.size());
    switch (pick(random, 6)) {
    case 0:
        if (!text.empty())
            text[at] = byte;
        break;
    case 1:
        if (!text.empty())
            text.erase(at, 1);
        break;
    case 2:
        text.insert(at, 1, byte);
        break;
    case 3:
        text.resize(at);
        break;
    case 4:
        text.insert(at, text.substr(at, pick(random, 8)));
        break;
    default:
        text.insert(0, chance(random, 80) ? "\xef\xbb\xbf" : "\xef\xbb");
    }
}

// Nested as deep as the limit allows, or just past it.
std::string deep_text(Random& random)
{
    const size_t levels = json_io::max_depth - 3 + pick(random, 8);
    std::string open, close;
    for (size_t i = 0; i < levels; ++i) {
        const bool object = chance(random, 30);
        open += object ? "{\"k\":" : "[";
        close.insert(0, object ? "}" : "]");
    }
    std::string inner;
    write_text(random, inner, random_value(random, 2, Utf8::Valid));
    return open + inner + close;
}

// The library's message without its "[json.exception...] " head; the
// reader's may be cut short, ending in "…".
bool same_message(std::string_view library, std::string_view ours)
{
    if (auto head = library.find("] "); library.starts_with("[json.") && head != std::string_view::npos)
        library.remove_prefix(head + 2);
    if (ours.ends_with("…"))
        ours.remove_suffix(std::string_view("…").size());
    return !ours.empty() && library.starts_with(ours);
}

// What differs between the reader and the library on `text`; empty when
// they agree.
std::string disagreement(std::string_view text)
{
    std::optional<json> library;
    std::string why;
    try {
        library = json::parse(text);
    } catch (const json::exception& e) {
        why = e.what();
    }
    const Outline seen = outline(text);
    auto ours = json_io::parse(text);
    if (refused_on_purpose(seen))
        return ours ? "read a text it refuses on purpose" : "";
    if (!library) {
        if (ours)
            return "read what the library refuses: " + why;
        if (!same_message(why, ours.error()))
            return "message \"" + ours.error() + "\" is not the library's \"" + why + "\"";
        return "";
    }
    if (!ours)
        return "refused what the library reads: " + ours.error();
    if (ours->dump() != library->dump())
        return "read " + ours->dump() + ", the library " + library->dump();
    if (json_kinds(*ours) != json_kinds(*library))
        return "read kinds " + json_kinds(*ours) + ", the library " + json_kinds(*library);
    // Read with every object watched, a text fails exactly when it repeats
    // a key, and every ':' names one: fewer members than keys is a repeat.
    auto strict = json_io::parse(text, [](const std::vector<std::string>&) { return true; });
    // Every ':' names a key: fewer members than keys means a key repeated.
    const bool repeated = members(*library) < seen.keys;
    if (repeated != !strict)
        return repeated ? "strict reading let a repeated key pass"
                        : "strict reading refused: " + strict.error().message;
    if (!strict && strict.error().kind != json_io::Error::Kind::DuplicateKey)
        return "a repeated key refused as " + strict.error().message;
    if (strict && strict->dump() != library->dump())
        return "strict reading read " + strict->dump();
    return "";
}

// Reports the first few cases that disagree; a flood helps no one.
class Failures {
public:
    bool full() const { return m_count >= 5; }
    void add(size_t round, std::string_view text, const std::string& what)
    {
        ++m_count;
        ADD_FAILURE() << "case " << round << " (seed " << seed << "): " << what << "\n  text: " << shown(text);
    }

private:
    size_t m_count = 0;
};

TEST(JsonAgreement, TheReaderReadsWhatTheLibraryReads)
{
    Random random(seed);
    Failures failures;
    for (size_t round = 0; round < 12000 && !failures.full(); ++round) {
        std::string text;
        if (round % 100 == 0) {
            text = deep_text(random);
        } else if (round % 10 == 0) {
            text = one_of(random, spaces);
            text += one_of(random, tokens);
            text += one_of(random, spaces);
        } else {
            write_text(random, text, random_value(random, 1 + pick(random, 4), Utf8::Valid));
        }
        // Half as written, half changed in a few places.
        if (chance(random, 50))
            for (size_t n = 1 + pick(random, 3); n > 0; --n)
                mutate(random, text);
        if (auto what = disagreement(text); !what.empty())
            failures.add(round, text, what);
    }
}

TEST(JsonAgreement, TheWriterWritesWhatTheLibraryWrites)
{
    Random random(seed);
    Failures failures;
    for (size_t round = 0; round < 10000 && !failures.full(); ++round) {
        json value = random_value(random, pick(random, 5), Utf8::AnyBytes);
        if (round % 50 == 0)
            value =
                json::array({value, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
        std::string out = "head";
        json_io::append(out, value);
        const std::string library = "head" + value.dump(-1, ' ', false, json::error_handler_t::replace);
        if (out != library)
            failures.add(round, out, "the library wrote " + shown(library));
    }
}

} // namespace json_agreement
