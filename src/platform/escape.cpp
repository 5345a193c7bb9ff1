#include "platform/escape.h"

#include <cstdio>

namespace escape {

namespace {

// The size check comes before next() reads text[i + 1], so a 0xC2 as the last byte answers false
// instead of reading past the end.
bool is_c1_at(std::string_view text, size_t i)
{
    auto next = [&] { return static_cast<unsigned char>(text[i + 1]); };
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() && next() >= 0x80 && next() <= 0x9F;
}

struct Style {
    const char* code_format; // printf format of one \u{…}
    bool c1;                 // C1 controls escaped too
};

std::string backslashed(std::string_view text, Style style)
{
    std::string out;
    out.reserve(text.size());
    auto code = [&](unsigned value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, style.code_format, value);
        out += buf;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F)
            code(c);
        else if (style.c1 && is_c1_at(text, i))
            code(static_cast<unsigned char>(text[++i]));
        else
            out += char(c);
    }
    return out;
}

} // namespace

bool has_control(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || is_c1_at(text, i))
            return true;
    }
    return false;
}

std::string xml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string swift_literal(std::string_view text)
{
    return backslashed(text, {"\\u{%X}", true});
}

std::string debug_quoted(std::string_view text)
{
    return '"' + backslashed(text, {"\\u{%x}", false}) + '"';
}

} // namespace escape
