/*
 * Trims Unicode white space, splits lines, lowers case and hex-encodes bytes over UTF-8 text.
 * Trimming decodes the text once and keeps the span from the first character that is not white
 * space to the end of the last such character. Bytes that do not decode count as content, so
 * invalid input is never trimmed away. trim, trim_end and lines return views into the caller's
 * text, which must outlive them.
 */
#include "platform/text_util.h"

#include "platform/utf8.h"

#include <locale.h>
#include <utility>
#include <wctype.h>

namespace text_util {

namespace {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte offsets of the first and one past the last character that is not
// white space; first == end when there is none.
std::pair<size_t, size_t> content_bounds(std::string_view text)
{
    // first starts at text.size() to mean "none found yet". For "  a b \n" the result is first 2
    // and end 5, so trim gives "a b".
    size_t first = text.size(), end = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        auto step = utf8::decode(text, pos);
        if (!step.valid || !is_white_space(step.code)) {
            if (first == text.size())
                first = pos;
            end = pos + step.length;
        }
        pos += step.length;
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
    // When the text is all white space, trim_end gives an empty view at the start. Otherwise it
    // gives the prefix up to end.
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
        // A carriage return is dropped only before a line feed, so "a\r\nb\r" gives "a" and "b\r".
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        // For "a\n", pos becomes 2, which equals the size, so no empty line follows.
        pos = stop == text.size() ? stop : stop + 1;
    }
    return out;
}

std::string lower_unicode(std::string_view text)
{
    // The locale is made once. When it cannot be made, only ASCII letters are lowered.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::string valid = utf8::lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (size_t pos = 0; pos < valid.size();) {
        auto step = utf8::decode(valid, pos);
        pos += step.length;
        char32_t code = step.code;
        // İ is handled before towlower_l so it becomes "i" followed by U+0307, two code points.
        if (code == U'\u0130') {
            out += "i\u0307";
            continue;
        }
        if (code < 0x80 || unicode == locale_t(nullptr))
            code = code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code;
        else
            code = static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), unicode));
        utf8::append(out, code);
    }
    return out;
}

std::string hex_lower(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // The high nibble comes first: byte 0xAF gives "af".
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

} // namespace text_util
