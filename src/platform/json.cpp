#include "platform/json.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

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

// Builds the value from the parser's events. The ordered object type finds
// a key by walking its members, so filling it through the library's own
// builder is quadratic in an object's keys; here an object's members are
// gathered in a plain list, repeated keys found through a hash set once the
// object grows past a few, and moved into the object when it closes.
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
        Frame& frame = m_stack.back();
        frame.members.emplace_back(std::move(key), json());
        frame.pending = frame.members.size() - 1;
        const size_t last = frame.pending;
        auto same_key = [&](size_t i) { return frame.members[i].first == frame.members[last].first; };
        std::optional<size_t> earlier;
        if (frame.index.empty() && frame.members.size() <= small_object) {
            for (size_t i = 0; i < last; ++i)
                if (same_key(i)) {
                    earlier = i;
                    break;
                }
        } else {
            if (frame.index.empty())
                for (size_t i = 0; i < last; ++i)
                    frame.index.emplace(frame.members[i].first, i);
            auto [at, added] = frame.index.try_emplace(frame.members[last].first, last);
            if (!added)
                earlier = at->second;
        }
        if (earlier) {
            if (m_watched && (*m_watched)(path())) {
                m_error = "duplicate field `" + frame.members[last].first + "`";
                return false;
            }
            // The library's own parser keeps the first place and the last value.
            frame.members.pop_back();
            frame.pending = *earlier;
        }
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

private:
    static constexpr size_t small_object = 16;

    // Moved, never copied, when the stack grows: the index views keys that
    // stay where they are only while their deque is moved whole.
    struct Frame {
        Frame() = default;
        Frame(Frame&&) = default;
        Frame& operator=(Frame&&) = default;
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

        bool is_object = false;
        std::vector<json> items; // an array's
        // A deque: its keys never move, so the index can view them.
        std::deque<std::pair<std::string, json>> members;
        size_t pending = 0; // the member whose value comes next
        // The keys so far, once the object has more than a few.
        std::unordered_map<std::string_view, size_t> index;
    };

    bool open(bool is_object)
    {
        if (m_stack.size() >= json_io::max_depth) {
            m_error = "JSON nested deeper than " + std::to_string(json_io::max_depth) + " levels";
            return false;
        }
        m_stack.emplace_back();
        m_stack.back().is_object = is_object;
        return true;
    }

    bool close()
    {
        Frame frame = std::move(m_stack.back());
        m_stack.pop_back();
        json value;
        if (frame.is_object) {
            value = json::object();
            auto& object = value.get_ref<json::object_t&>();
            object.reserve(frame.members.size());
            for (auto& [key, item] : frame.members)
                object.json::object_t::Container::emplace_back(std::move(key), std::move(item));
        } else {
            value = json::array();
            value.get_ref<json::array_t&>() = std::move(frame.items);
        }
        return add(std::move(value));
    }

    bool add(json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return true;
        }
        Frame& frame = m_stack.back();
        if (frame.is_object)
            frame.members[frame.pending].second = std::move(value);
        else
            frame.items.push_back(std::move(value));
        return true;
    }

    // The keys leading to the innermost open object ("" for a step into a
    // list), outermost first.
    std::vector<std::string> path() const
    {
        std::vector<std::string> keys;
        for (size_t i = 0; i + 1 < m_stack.size(); ++i)
            keys.push_back(m_stack[i].is_object ? m_stack[i].members[m_stack[i].pending].first : std::string());
        return keys;
    }

    const Watched* m_watched;
    std::vector<Frame> m_stack;
    json m_root;
    std::string m_error;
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

Result<json> read(std::string_view text, const json_io::UniqueKeys* watched)
{
    Builder builder(watched);
    try {
        bool done = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
        if (!done)
            return fail(plain(builder.error().empty() ? "invalid JSON" : builder.error()));
    } catch (const std::exception& e) {
        return fail(plain(e.what()));
    }
    return builder.take();
}

} // namespace

namespace json_io {

Result<json> parse(std::string_view text)
{
    return read(text, nullptr);
}

Result<json> parse(std::string_view text, const UniqueKeys& unique)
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
