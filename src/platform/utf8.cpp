/*
 * Encodes and strictly decodes UTF-8. decode reads one sequence and rejects overlong forms,
 * surrogates and values past U+10FFFF by narrowing the range allowed for the first continuation
 * byte. valid walks a text with decode, skipping eight-byte words of pure ASCII. lossy returns
 * valid text as it is, or rebuilds it with one replacement per rejected subpart.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

} // namespace

void append(std::string& out, char32_t code)
{
    // Length by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, else four; e.g.
    // 0xE9 becomes 0xC3 0xA9.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

Step decode(std::string_view text, size_t pos)
{
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t lead = byte(pos);
    if (lead < 0x80)
        return {true, 1, lead};
    size_t need;
    char32_t code;
    // Bounds for the next continuation byte; only the first one after the lead may be narrowed,
    // then they reset to 0x80..0xBF.
    uint8_t low = 0x80, high = 0xBF;
    // Leads 0xC0 and 0xC1 could only write values below 0x80, so they fall to the invalid branch
    // with 0x80..0xBF and 0xF5 upward.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code = lead & 0x0F;
        // After 0xE0 a second byte below 0xA0 would be an overlong three-byte form.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code = lead & 0x07;
        // 0xF0 needs 0x90 or more to avoid overlong four-byte forms; 0xF4 at most 0x8F keeps the
        // value at or below U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {false, 1, 0};
    }
    // Example: a text ending in 0xE2 0x82 stops at k = 2 for lack of a byte, giving an invalid
    // step of length 2.
    for (size_t k = 1; k <= need; ++k) {
        // The lead and the continuation bytes that fitted so far form the
        // invalid subpart.
        if (pos + k >= text.size())
            return {false, k, 0};
        uint8_t b = byte(pos + k);
        if (b < low || b > high)
            return {false, k, 0};
        low = 0x80;
        high = 0xBF;
        code = (code << 6) | (b & 0x3F);
    }
    return {true, need + 1, code};
}

bool valid(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        // Runs of ASCII, most of any tool's output, eight bytes at a time.
        uint64_t word;
        if (i + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + i, sizeof word);
            // A set high bit in any of the eight bytes sends the walk to decode, which then goes
            // one sequence at a time from i.
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        auto step = decode(text, i);
        if (!step.valid)
            return false;
        i += step.length;
    }
    return true;
}

std::string lossy(std::string_view text)
{
    // Valid text is copied once, with no per-sequence walk.
    if (valid(text))
        return std::string(text);
    std::string out;
    // Extra room for a few replacements, each three bytes standing for one or more.
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        auto step = decode(text, i);
        if (step.valid)
            out.append(text, i, step.length);
        else
            out += replacement;
        // Every step, valid or not, is at least one byte long, so the loop always advances.
        i += step.length;
    }
    return out;
}

} // namespace utf8
