#include "platform/json.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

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
    // Through the members themselves: a lookup by key walks the object.
    using Member = json::object_t::value_type;
    const auto& object = value.get_ref<const json::object_t&>();
    std::vector<const Member*> members;
    members.reserve(object.size());
    for (const auto& member : object)
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
    json out = json::object();
    auto& sorted = out.get_ref<json::object_t&>();
    sorted.reserve(members.size());
    for (const Member* member : members)
        sorted.json::object_t::Container::emplace_back(member->first, sorted_keys(member->second));
    return out;
}

namespace {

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
        const size_t hash = std::hash<std::string_view>{}(key);
        const auto tag = uint32_t(hash ^ (hash >> 32));
        const size_t mask = m_slots.size() - 1;
        for (size_t at = tag & mask;; at = (at + 1) & mask) {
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

    bool null() { return add(json(nullptr)); }
    bool boolean(bool value) { return add(json(value)); }
    bool number_integer(json::number_integer_t value) { return add(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return add(json(value)); }
    bool string(std::string& value) { return add(json(std::move(value))); }
    bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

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
};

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

} // namespace

namespace json_io {

Result<json> parse(std::string_view text)
{
    return TRY(read(text, nullptr));
}

Result<json, Error> parse(std::string_view text, const UniqueKeys& unique)
{
    return read(text, &unique);
}

} // namespace json_io

namespace json_strict {

std::optional<json> parse(std::string_view text, const Watched& watched)
{
    auto value = read(text, &watched);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

} // namespace json_strict
