#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at text[i], or 0 when the bytes there
// begin no valid sequence; `invalid_len` then says how many bytes form the
// maximal invalid subpart to replace.
size_t sequence_length(std::string_view text, size_t i, size_t& invalid_len)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    invalid_len = 1;
    if (lead < 0x80)
        return 1;
    size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= text.size())
            return 0;
        unsigned char b = byte(i + k);
        unsigned char lo = k == 1 ? low : 0x80;
        unsigned char hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return 0;
        invalid_len = k + 1;
    }
    return need + 1;
}

} // namespace

bool valid(std::string_view text)
{
    size_t invalid_len = 0;
    for (size_t i = 0; i < text.size();) {
        // Runs of ASCII, most of any tool's output, eight bytes at a time.
        uint64_t word;
        if (i + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        size_t n = sequence_length(text, i, invalid_len);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view text)
{
    if (valid(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    size_t invalid_len = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = sequence_length(text, i, invalid_len);
        if (n == 0) {
            out += replacement;
            // invalid_len counts the lead and the continuation bytes that
            // still fitted; none of them starts a new sequence.
            i += invalid_len;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

} // namespace utf8
