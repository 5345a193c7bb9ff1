/*
 * Base64 on top of libsodium. encode and append write the standard padded alphabet in place, and
 * encode_url_safe writes the URL-safe one without padding. decode first checks the alphabet and
 * that only '=' follows the first '=', then lets libsodium decode. decode_described repeats the
 * checks to say why a text failed: a bad character with its offset, a length not a multiple of 4,
 * bad padding, or leftover bits.
 */
#include "platform/base64.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace base64 {

namespace {

bool in_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The alphabet up to the first '=' and nothing but '=' after it. The
// decoder's own check lets every byte from 0x80 up through as '/'.
bool alphabet_and_tail_padding(std::string_view text)
{
    // find gives npos when there is no '=', which min turns into the whole length.
    size_t data_end = std::min(text.find('='), text.size());
    for (size_t i = 0; i < data_end; ++i)
        if (!in_alphabet(text[i]))
            return false;
    return text.find_first_not_of('=', data_end) == std::string_view::npos;
}

} // namespace

std::string encode(std::string_view bytes)
{
    std::string out;
    append(out, bytes);
    return out;
}

namespace {

void append_variant(std::string& out, std::string_view bytes, int variant)
{
    const size_t start = out.size();
    const size_t room = sodium_base64_ENCODED_LEN(bytes.size(), variant);
    // Written in place: the room is not filled first, and the terminating
    // NUL the encoder adds is cut off. Without padding the text may be
    // shorter than the room.
    out.resize_and_overwrite(start + room, [&](char* data, size_t) {
        sodium_bin2base64(data + start, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          variant);
        // strlen stops at the encoder's NUL; for example, 4 bytes padded give 8 characters in a
        // room of 9.
        return start + std::strlen(data + start);
    });
}

} // namespace

void append(std::string& out, std::string_view bytes)
{
    append_variant(out, bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string encode_url_safe(std::string_view bytes)
{
    std::string out;
    append_variant(out, bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

std::optional<std::string> decode(std::string_view text)
{
    if (!alphabet_and_tail_padding(text))
        return std::nullopt;
    // Room for every group of four plus three spare; for example, 8 characters allow 9 bytes,
    // though at most 6 come out.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

namespace {

std::string shown(char c)
{
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f)
        return std::string("'") + c + "'";
    char hex[16];
    std::snprintf(hex, sizeof hex, "byte 0x%02X", u);
    return hex;
}

} // namespace

Result<std::string, Fault> decode_described(std::string_view text)
{
    using Kind = Fault::Kind;
    if (auto bytes = decode(text))
        return *bytes;
    size_t data_end = text.find('=');
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=' && i >= data_end)
            continue;
        if (!in_alphabet(text[i]))
            return std::unexpected(
                Fault{Kind::Character, i, "invalid character " + shown(text[i]) + " at offset " + std::to_string(i)});
    }
    if (text.size() % 4 != 0)
        return std::unexpected(
            Fault{Kind::Length, 0, "invalid length " + std::to_string(text.size()) + " (not a multiple of 4)"});
    // An alphabet character after the first '=' is a padding fault; for example, "QQ=A" passes the
    // character and length checks and fails here at offset 2.
    if (data_end != std::string_view::npos
        && (text.find_first_not_of('=', data_end) != std::string_view::npos || text.size() - data_end > 2))
        return std::unexpected(Fault{Kind::Padding, data_end, "invalid padding at offset " + std::to_string(data_end)});
    // Once characters, length and padding pass, the failure is put down to the last symbol, as in
    // "QR==".
    return std::unexpected(Fault{Kind::LastSymbol, 0, "invalid last symbol (bits left over)"});
}

} // namespace base64
