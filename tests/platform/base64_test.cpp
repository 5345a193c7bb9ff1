/*
 * Checks the base64 helpers. Decoding is strict and reports the kind, offset and message of the
 * first fault it finds. Encoding covers the standard and URL-safe alphabets and appending to an
 * existing string.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Base64, DecodesOnlyStrictTextAndSaysWhatIsWrong)
{
    using Kind = base64::Fault::Kind;
    struct Case {
        std::string text;
        std::optional<std::string> bytes; // none: refused with this fault
        Kind kind = Kind::Character;
        size_t offset = 0;
        std::string message;
    };
    // Whitespace, '-' and every byte from 0x80 up are refused. A printable character is shown
    // quoted and any other byte as hex. The length must be a multiple of 4, and '=' may only end
    // the text; a padding fault's offset is that of the first '='. "QR==" is refused because its
    // last symbol leaves non-zero bits over, which "QQ==" does not.
    for (const auto& c : std::vector<Case>{
             {"", "", {}, 0, ""},
             {"QUJD", "ABC", {}, 0, ""},
             {"QUI=", "AB", {}, 0, ""},
             {"QQ==", "A", {}, 0, ""},
             {"QU JD", std::nullopt, Kind::Character, 2, "invalid character ' ' at offset 2"},
             {"QUJD\n", std::nullopt, Kind::Character, 4, "invalid character byte 0x0A at offset 4"},
             {"QUJ-", std::nullopt, Kind::Character, 3, "invalid character '-' at offset 3"},
             // Bytes from 0x80 up are not read as '/'.
             {"\x80\x80\x80\x80", std::nullopt, Kind::Character, 0, "invalid character byte 0x80 at offset 0"},
             {"QUJ\xFF", std::nullopt, Kind::Character, 3, "invalid character byte 0xFF at offset 3"},
             {"QQ=\xC3", std::nullopt, Kind::Character, 3, "invalid character byte 0xC3 at offset 3"},
             {"QQ", std::nullopt, Kind::Length, 0, "invalid length 2 (not a multiple of 4)"},
             {"QQ=A", std::nullopt, Kind::Padding, 2, "invalid padding at offset 2"},
             {"Q===", std::nullopt, Kind::Padding, 1, "invalid padding at offset 1"},
             {"QR==", std::nullopt, Kind::LastSymbol, 0, "invalid last symbol (bits left over)"},
         }) {
        auto decoded = base64::decode_described(c.text);
        if (c.bytes) {
            EXPECT_EQ(decoded.value(), *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
            EXPECT_EQ(decoded.error().offset, c.offset) << c.text;
            EXPECT_EQ(decoded.error().message, c.message) << c.text;
        }
        // decode gives the same bytes, or nothing, for every case, just without the fault details.
        EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, EncodesBothAlphabetsAndAppendsInPlace)
{
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url_safe; // '-' and '_', no padding
    };
    // The URL-safe form uses '-' and '_' and drops padding. In the \xFB\xFF\xBF case every symbol
    // differs between the two alphabets.
    for (const auto& c : std::vector<Case>{
             {"", "", ""},
             {"A", "QQ==", "QQ"},
             {"AB", "QUI=", "QUI"},
             {"ABC", "QUJD", "QUJD"},
             {"\xFB\xFF\xBF", "+/+/", "-_-_"},
             {std::string("\0\xFB\xEF", 3) + "x", "APvveA==", "APvveA"},
         }) {
        EXPECT_EQ(base64::encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(base64::encode_url_safe(c.bytes), c.url_safe) << c.standard;
        std::string out = "head:";
        // append writes after the existing "head:" text rather than replacing it.
        base64::append(out, c.bytes);
        EXPECT_EQ(out, "head:" + c.standard);
    }
}
