#include "platform/json.h"

#include "platform/utf8.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

json sorted_keys(const json& value)
{
    return sorted_keys(json(value));
}

json sorted_keys(json&& value)
{
    if (value.is_array()) {
        for (auto& item : value.get_ref<json::array_t&>())
            item = sorted_keys(std::move(item));
        return std::move(value);
    }
    if (!value.is_object())
        return std::move(value);
    // Through the members themselves: a lookup by key walks the object.
    using Member = json::object_t::value_type;
    auto& object = value.get_ref<json::object_t&>();
    std::vector<Member*> members;
    members.reserve(object.size());
    for (auto& member : object)
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
    json out = json::object();
    auto& sorted = out.get_ref<json::object_t&>();
    sorted.reserve(members.size());
    for (Member* member : members)
        sorted.json::object_t::Container::emplace_back(member->first, sorted_keys(std::move(member->second)));
    return out;
}

namespace {

// A key's hash under a key drawn once per process: keys cannot be chosen
// ahead to fall on one slot, which would make reading an object quadratic.
uint64_t seeded_hash(std::string_view key)
{
    static const auto seed = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
        if (sodium_init() < 0)
            std::abort(); // no source of random bytes: nothing safe to go on with
        crypto_shorthash_keygen(bytes.data());
        return bytes;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), seed.data());
    uint64_t hash;
    std::memcpy(&hash, out, sizeof hash);
    return hash;
}

// The keys of one object, found by their hash: open addressing over one
// flat array sized once for the object, so a lookup touches a slot or a few
// neighbours and nothing is rehashed or moved.
class KeyIndex {
public:
    using Members = json::object_t::Container;

    // Places are 32 bits: an object this large needs gigabytes of text.
    static constexpr size_t most = UINT32_MAX - 1;

    explicit KeyIndex(size_t keys)
        : m_slots(std::bit_ceil(std::max<size_t>(keys * 2, 16)))
    {
    }

    // The place in `members` of the member named `key`; when there is none,
    // `key` is recorded at `place`, where the caller then adds it.
    std::optional<size_t> find_or_add(const Members& members, std::string_view key, size_t place)
    {
        const uint64_t hash = seeded_hash(key);
        const auto tag = uint32_t(hash >> 32);
        const size_t mask = m_slots.size() - 1;
        for (size_t at = size_t(hash) & mask;; at = (at + 1) & mask) {
            Slot& slot = m_slots[at];
            if (slot.place == 0) {
                slot = {tag, uint32_t(place + 1)};
                return std::nullopt;
            }
            if (slot.tag == tag && members[slot.place - 1].first == key)
                return slot.place - 1;
        }
    }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t place = 0; // the member's place + 1; 0 while empty
    };

    std::vector<Slot> m_slots;
};

std::string too_many_values()
{
    return "JSON with more than " + std::to_string(json_io::max_values) + " values";
}

// Builds the value from the parser's events. The ordered object type finds
// a key by walking its members, so filling it through the library's own
// builder is quadratic in an object's keys. Here the members of every open
// object wait on one stack (the innermost on top), and an object is built
// when it closes: its size known, in one allocation, repeated keys found
// through a hash index sized once.
class Builder {
public:
    using Watched = json_io::UniqueKeys;

    explicit Builder(const Watched* watched)
        : m_watched(watched)
    {
    }

    bool null() { return count() && add(json(nullptr)); }
    bool boolean(bool value) { return count() && add(json(value)); }
    bool number_integer(json::number_integer_t value) { return count() && add(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return count() && add(json(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return count() && add(json(value)); }
    bool string(std::string& value) { return count() && add(json(std::move(value))); }
    bool binary(json::binary_t& value) { return count() && add(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return count() && open(true); }
    bool start_array(std::size_t) { return count() && open(false); }

    bool key(std::string& key)
    {
        if (m_members.size() - m_stack.back().first >= KeyIndex::most) {
            m_error = "JSON object with too many keys";
            return false;
        }
        m_members.emplace_back(std::move(key), json());
        return true;
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        m_error = error.what();
        return false;
    }

    json take() { return std::move(m_root); }
    const std::string& error() const { return m_error; }
    bool duplicate() const { return m_duplicate; }

private:
    static constexpr size_t small_object = 16;

    // Each value costs tens of bytes however few its text takes.
    bool count()
    {
        if (++m_values <= json_io::max_values)
            return true;
        m_error = too_many_values();
        return false;
    }

    struct Frame {
        bool is_object = false;
        size_t first = 0;        // an object's first member on the stack
        std::vector<json> items; // an array's
    };

    bool open(bool is_object)
    {
        if (m_stack.size() >= json_io::max_depth) {
            m_error = "JSON nested deeper than " + std::to_string(json_io::max_depth) + " levels";
            return false;
        }
        m_stack.push_back({is_object, m_members.size(), {}});
        return true;
    }

    bool close()
    {
        json value;
        if (m_stack.back().is_object) {
            value = json::object();
            if (!gather(value.get_ref<json::object_t&>()))
                return false;
        } else {
            value = json::array();
            value.get_ref<json::array_t&>() = std::move(m_stack.back().items);
        }
        m_stack.pop_back();
        return add(std::move(value));
    }

    // Moves the closing object's members off the stack into `object`, in
    // their order; a repeated key keeps its first place and its last value,
    // as the library's own parser has it.
    bool gather(json::object_t& object)
    {
        const size_t first = m_stack.back().first;
        const size_t count = m_members.size() - first;
        auto& members = static_cast<KeyIndex::Members&>(object);
        members.reserve(count);
        std::optional<KeyIndex> index;
        if (count > small_object)
            index.emplace(count);
        for (size_t i = first; i < m_members.size(); ++i) {
            auto& [key, item] = m_members[i];
            std::optional<size_t> earlier;
            if (index)
                earlier = index->find_or_add(members, key, members.size());
            else
                for (size_t j = 0; j < members.size() && !earlier; ++j)
                    if (members[j].first == key)
                        earlier = j;
            if (!earlier) {
                members.emplace_back(std::move(key), std::move(item));
                continue;
            }
            if (m_watched && (*m_watched)(path())) {
                m_error = "duplicate field `" + key + "`";
                m_duplicate = true;
                return false;
            }
            members[*earlier].second = std::move(item);
        }
        m_members.resize(first);
        return true;
    }

    bool add(json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return true;
        }
        Frame& frame = m_stack.back();
        if (frame.is_object)
            m_members.back().second = std::move(value);
        else
            frame.items.push_back(std::move(value));
        return true;
    }

    // The keys leading to the innermost open object ("" for a step into a
    // list), outermost first: an open object's last member is the one whose
    // value is being read.
    std::vector<std::string> path() const
    {
        std::vector<std::string> keys;
        for (size_t i = 0; i + 1 < m_stack.size(); ++i)
            keys.push_back(m_stack[i].is_object ? m_members[m_stack[i + 1].first - 1].first : std::string());
        return keys;
    }

    const Watched* m_watched;
    std::vector<Frame> m_stack;
    // The members of every open object, outermost first; a deque, so
    // growing never moves what it holds.
    std::deque<std::pair<std::string, json>> m_members;
    json m_root;
    std::string m_error;
    bool m_duplicate = false;
    size_t m_values = 0;
};

// Whether any of eight bytes is a control, '"', '\\' or not ASCII: the
// bytes a string's text cannot copy as they are (or must check as UTF-8).
bool needs_look(uint64_t word)
{
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
    const uint64_t below_space = (word - ones * 0x20) & ~word;
    const uint64_t is_quote = (quote - ones) & ~quote;
    const uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((below_space | is_quote | is_backslash | word) & highs) != 0;
}

// The common case read directly: well-formed text with plain integers,
// no repeated keys and nesting within bounds. Each string is made once at
// its final size and its plain runs are copied whole, where the library's
// reader copies byte by byte into buffers that grow as they fill. Anything
// else (any fault, a fraction or exponent, a repeated key) gives nothing,
// and the library's reader then reads the text: values and messages are
// its own.
//
// Counting (`Build` false) walks the same text without making a value, and
// says whether it holds more values than a reader takes: a text of millions
// of tiny values is refused after one cheap pass, rather than after two
// readers have each made and freed a million values. It sees no repeated
// keys.
template <bool Build>
class QuickReader {
public:
    explicit QuickReader(std::string_view text)
        : m_at(text.data()),
          m_end(text.data() + text.size())
    {
    }

    std::optional<json> read() requires Build
    {
        json value;
        if (!skip_space() || !read_value(value, 0))
            return std::nullopt;
        skip_space();
        if (m_at != m_end)
            return std::nullopt;
        return value;
    }

    // Whether the text, read from its start, reaches more values than a
    // reader takes before anything the quick reader leaves to the library.
    bool too_many() requires(!Build)
    {
        json unused;
        return skip_space() && !read_value(unused, 0) && m_values > json_io::max_values;
    }

private:
    bool skip_space()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
        return m_at < m_end;
    }

    bool literal(std::string_view word)
    {
        if (size_t(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool read_value(json& value, size_t depth)
    {
        if (!skip_space() || ++m_values > json_io::max_values)
            return false;
        switch (*m_at) {
        case '{':
            return read_object(value, depth + 1);
        case '[':
            return read_array(value, depth + 1);
        case '"': {
            std::string text;
            if (!read_string(text))
                return false;
            if constexpr (Build)
                value = std::move(text);
            return true;
        }
        case 't':
            if constexpr (Build)
                value = true;
            return literal("true");
        case 'f':
            if constexpr (Build)
                value = false;
            return literal("false");
        case 'n':
            if constexpr (Build)
                value = nullptr;
            return literal("null");
        default:
            return read_integer(value);
        }
    }

    // Up to 18 digits, so no value can overflow; longer numbers, fractions
    // and exponents are left to the library.
    bool read_integer(json& value)
    {
        const bool negative = *m_at == '-';
        const char* digits = m_at + (negative ? 1 : 0);
        const char* end = digits;
        while (end < m_end && *end >= '0' && *end <= '9')
            ++end;
        const size_t count = size_t(end - digits);
        if (count == 0 || count > 18 || (count > 1 && *digits == '0'))
            return false;
        if (end < m_end && (*end == '.' || *end == 'e' || *end == 'E'))
            return false;
        if constexpr (Build) {
            uint64_t n = 0;
            for (const char* p = digits; p < end; ++p)
                n = n * 10 + uint64_t(*p - '0');
            if (negative)
                value = -static_cast<json::number_integer_t>(n);
            else
                value = static_cast<json::number_unsigned_t>(n);
        }
        m_at = end;
        return true;
    }

    bool read_object(json& value, size_t depth)
    {
        if (depth >= json_io::max_depth)
            return false;
        ++m_at;
        if constexpr (Build)
            value = json::object();
        if (!skip_space())
            return false;
        if (*m_at == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            std::string key;
            if (!skip_space() || *m_at != '"' || !read_string(key) || !skip_space() || *m_at != ':')
                return false;
            ++m_at;
            if constexpr (Build) {
                auto& members = static_cast<json::object_t::Container&>(value.get_ref<json::object_t&>());
                members.emplace_back(std::move(key), json());
                if (!read_value(members.back().second, depth))
                    return false;
            } else if (!read_value(value, depth)) {
                return false;
            }
            if (!skip_space())
                return false;
            if (*m_at == '}') {
                ++m_at;
                if constexpr (Build)
                    return unique_keys(value.get_ref<json::object_t&>());
                return true;
            }
            if (*m_at != ',')
                return false;
            ++m_at;
        }
    }

    static bool unique_keys(const json::object_t::Container& members)
    {
        if (members.size() <= 16) {
            for (size_t i = 1; i < members.size(); ++i)
                for (size_t j = 0; j < i; ++j)
                    if (members[i].first == members[j].first)
                        return false;
            return true;
        }
        std::vector<std::string_view> keys;
        keys.reserve(members.size());
        for (const auto& member : members)
            keys.push_back(member.first);
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
    }

    bool read_array(json& value, size_t depth)
    {
        if (depth >= json_io::max_depth)
            return false;
        ++m_at;
        if constexpr (Build)
            value = json::array();
        if (!skip_space())
            return false;
        if (*m_at == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            if constexpr (Build) {
                auto& items = value.get_ref<json::array_t&>();
                items.emplace_back();
                if (!read_value(items.back(), depth))
                    return false;
            } else if (!read_value(value, depth)) {
                return false;
            }
            if (!skip_space())
                return false;
            if (*m_at == ']') {
                ++m_at;
                return true;
            }
            if (*m_at != ',')
                return false;
            ++m_at;
        }
    }

    // At the opening quote. Plain text up to the closing quote is found
    // first and copied once; escapes are decoded after it. Counting, the
    // text is checked and not kept.
    bool read_string(std::string& out)
    {
        const char* p = ++m_at;
        for (;;) {
            while (m_end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, 8);
                if (needs_look(word))
                    break;
                p += 8;
            }
            if (p >= m_end)
                return false;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\')
                break;
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                auto step = utf8::decode(std::string_view(p, size_t(m_end - p)), 0);
                if (!step.valid)
                    return false;
                p += step.length;
            } else {
                ++p;
            }
        }
        if constexpr (Build)
            out.assign(m_at, p);
        m_at = p;
        if (*m_at == '"') {
            ++m_at;
            return true;
        }
        return read_escaped(out);
    }

    // The rest of a string from its first backslash on.
    bool read_escaped(std::string& out)
    {
        while (m_at < m_end) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                auto step = utf8::decode(std::string_view(m_at, size_t(m_end - m_at)), 0);
                if (!step.valid)
                    return false;
                if constexpr (Build)
                    out.append(m_at, step.length);
                m_at += step.length;
                continue;
            }
            if (c != '\\') {
                if constexpr (Build)
                    out += char(c);
                ++m_at;
                continue;
            }
            if (m_end - m_at < 2)
                return false;
            char e = m_at[1];
            m_at += 2;
            char plain = 0;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                plain = e;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                auto code = hex4();
                if (!code)
                    return false;
                char32_t point = *code;
                if (point >= 0xDC00 && point <= 0xDFFF)
                    return false;
                if (point >= 0xD800 && point <= 0xDBFF) {
                    if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
                        return false;
                    m_at += 2;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return false;
                    point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
                }
                if constexpr (Build)
                    utf8::append(out, point);
                continue;
            }
            default:
                return false;
            }
            if constexpr (Build)
                out += plain;
        }
        return false;
    }

    std::optional<char32_t> hex4()
    {
        if (m_end - m_at < 4)
            return std::nullopt;
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *m_at++;
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= char32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= char32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= char32_t(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }

    const char* m_at;
    const char* m_end;
    size_t m_values = 0;
};

// The most values a text can hold: each but the first in a list or object
// follows a comma, and each list or object opens with a bracket (those
// inside strings counted too). Far cheaper than reading it.
size_t most_values(std::string_view text)
{
    size_t most = 1;
    // In blocks whose count fits a byte, which the compiler counts many
    // bytes at a time.
    for (size_t at = 0; at < text.size(); at += 255) {
        const size_t end = std::min(text.size(), at + 255);
        uint8_t count = 0;
        for (size_t i = at; i < end; ++i) {
            const char c = text[i];
            count += uint8_t((c == ',') | (c == '[') | (c == '{'));
        }
        most += count;
    }
    return most;
}

// The library's texts start with "[json.exception.KIND.N] " and quote the
// whole token they stopped at, which may be most of the text.
std::string plain(std::string why)
{
    constexpr size_t most = 200;
    if (auto end = why.find("] "); why.starts_with("[json.") && end != std::string::npos)
        why.erase(0, end + 2);
    if (why.size() > most) {
        size_t cut = most;
        while (cut > 0 && (static_cast<unsigned char>(why[cut]) & 0xC0) == 0x80)
            --cut;
        why.resize(cut);
        why += "…";
    }
    return why;
}

Result<json, json_io::Error> read(std::string_view text, const json_io::UniqueKeys* watched)
{
    using Kind = json_io::Error::Kind;
    // The library's reader takes a NUL for the end of the text and would
    // ignore all after it. Inside a string one must be escaped, so a NUL
    // anywhere is a fault.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(
            json_io::Error{Kind::Invalid, "parse error at byte " + std::to_string(nul) + ": unexpected NUL byte"});
    if (!watched && most_values(text) > json_io::max_values && QuickReader<false>(text).too_many())
        return std::unexpected(json_io::Error{Kind::Invalid, too_many_values()});
    if (auto value = QuickReader<true>(text).read())
        return std::move(*value);
    Builder builder(watched);
    try {
        bool done = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
        if (!done)
            return std::unexpected(json_io::Error{builder.duplicate() ? Kind::DuplicateKey : Kind::Invalid,
                                                  plain(builder.error().empty() ? "invalid JSON" : builder.error())});
    } catch (const std::exception& e) {
        return std::unexpected(json_io::Error{Kind::Invalid, plain(e.what())});
    }
    return builder.take();
}

// Where the run of bytes from `i` that go into a string's quotes as they
// are ends: at a byte to escape, at the start of invalid UTF-8, or at the
// end of the text.
size_t plain_run(std::string_view text, size_t i)
{
    const char* data = text.data();
    const size_t size = text.size();
    while (i < size) {
        if (size - i >= 8) {
            uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (!needs_look(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            auto step = utf8::decode(text, i);
            if (!step.valid)
                return i;
            i += step.length;
            continue;
        }
        if (c < 0x20 || c == '"' || c == '\\')
            return i;
        ++i;
    }
    return size;
}

// Whether the text goes into a string's quotes as it is: valid UTF-8 with
// nothing to escape.
bool plain(std::string_view text)
{
    return plain_run(text, 0) == text.size();
}

// The body of a string, escaped as the library escapes it; false, with
// nothing written, when the text is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view text)
{
    const size_t start = out.size();
    for (size_t run = 0;;) {
        const size_t i = plain_run(text, run);
        out.append(text.data() + run, i - run);
        if (i == text.size())
            return true;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            out.resize(start);
            return false;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            constexpr char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
        }
        run = i + 1;
    }
}

template <class Number>
void append_integer(std::string& out, Number n)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, size_t(end - digits));
}

} // namespace

namespace json_io {

void append_string(std::string& out, std::string_view text)
{
    out += '"';
    if (!append_escaped(out, text)) {
        // Invalid UTF-8 is rare: the library's own pass replaces it, so the
        // replacement follows its rules exactly.
        std::string whole = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        out.append(whole, 1, whole.size() - 2);
    }
    out += '"';
}

} // namespace json_io

namespace {

// A value's text onto `out`, each string value through `write_string`
// (keys always written out).
template <class WriteString>
void append_value(std::string& out, const json& value, const WriteString& write_string)
{
    switch (value.type()) {
    case json::value_t::null:
        out += "null";
        return;
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case json::value_t::number_integer:
        append_integer(out, value.get<json::number_integer_t>());
        return;
    case json::value_t::number_unsigned:
        append_integer(out, value.get<json::number_unsigned_t>());
        return;
    case json::value_t::string:
        write_string(value.get_ref<const std::string&>());
        return;
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            append_value(out, item, write_string);
        }
        out += ']';
        return;
    }
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
            if (!first)
                out += ',';
            first = false;
            json_io::append_string(out, key);
            out += ':';
            append_value(out, item, write_string);
        }
        out += '}';
        return;
    }
    default:
        // Floating point (the library's shortest round-trip form) and the
        // rest, written by the library itself.
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
}

} // namespace

namespace json_io {

void append(std::string& out, const json& value)
{
    append_value(out, value, [&out](std::string_view text) { append_string(out, text); });
}

void append_spliced(std::string& out, const json& value, size_t whole_from, std::vector<Splice>& spliced)
{
    append_value(out, value, [&](std::string_view text) {
        if (text.size() < whole_from || !plain(text)) {
            append_string(out, text);
            return;
        }
        out += '"';
        spliced.push_back({out.size(), text});
        out += '"';
    });
}

size_t text_size(const json& value, size_t whole_from)
{
    switch (value.type()) {
    case json::value_t::string: {
        const size_t size = value.get_ref<const std::string&>().size();
        return (size < whole_from ? size : 0) + 2;
    }
    case json::value_t::array: {
        size_t size = 2;
        for (const auto& item : value)
            size += text_size(item, whole_from) + 1;
        return size;
    }
    case json::value_t::object: {
        size_t size = 2;
        for (const auto& [key, item] : value.get_ref<const json::object_t&>())
            size += key.size() + 4 + text_size(item, whole_from);
        return size;
    }
    default:
        return 4;
    }
}

Result<json> parse(std::string_view text)
{
    return TRY(read(text, nullptr));
}

Result<json, Error> parse(std::string_view text, const UniqueKeys& unique)
{
    return read(text, &unique);
}

} // namespace json_io
