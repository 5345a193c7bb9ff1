#include "platform/text_util.h"

#include <cstdint>

namespace text_util {

namespace {

// Length of the valid UTF-8 sequence at `pos` (0 when it is not one) and its
// code point. A sequence that is invalid after k bytes reports -k, so callers
// replace exactly the maximal valid prefix.
struct Decoded {
    int length;
    char32_t code;
};

Decoded decode(std::string_view s, size_t pos)
{
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t b0 = byte(pos);
    if (b0 < 0x80)
        return {1, b0};
    int need;
    char32_t code;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {-1, 0};
    }
    for (int k = 1; k <= need; ++k) {
        if (pos + k >= s.size())
            return {-k, 0};
        uint8_t b = byte(pos + k);
        if (b < lo || b > hi)
            return {-k, 0};
        lo = 0x80;
        hi = 0xBF;
        code = (code << 6) | (b & 0x3F);
    }
    return {need + 1, code};
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

// Byte offsets of the first and one past the last character that is not
// white space; first == end when there is none.
std::pair<size_t, size_t> content_bounds(std::string_view text)
{
    size_t first = text.size(), end = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        auto d = decode(text, pos);
        size_t step = d.length > 0 ? size_t(d.length) : size_t(-d.length);
        if (d.length <= 0 || !is_white_space(d.code)) {
            if (first == text.size())
                first = pos;
            end = pos + step;
        }
        pos += step;
    }
    if (first == text.size())
        return {text.size(), text.size()};
    return {first, end};
}

} // namespace

std::string_view trim(std::string_view text)
{
    auto [first, end] = content_bounds(text);
    return text.substr(first, end - first);
}

std::string_view trim_end(std::string_view text)
{
    auto [first, end] = content_bounds(text);
    return first == end ? text.substr(0, 0) : text.substr(0, end);
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t stop = lf == std::string_view::npos ? text.size() : lf;
        auto line = text.substr(pos, stop - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        pos = stop == text.size() ? stop : stop + 1;
    }
    return out;
}

} // namespace text_util
