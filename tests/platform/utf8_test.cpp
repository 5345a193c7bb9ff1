/*
 * Tests the UTF-8 helpers: lossy repair, the validity check, decoding one step, and appending one
 * code point. Repair replaces each invalid subpart with one U+FFFD. A string must count as valid
 * exactly when repair leaves it unchanged.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct LossyCase {
    const char* what;
    std::string in;
    std::string out;
};

TEST(Utf8, InvalidSubpartsBecomeOneReplacementEach)
{
    // A truncated sequence becomes a single replacement. Overlong, surrogate and out-of-range
    // sequences give one replacement per byte, because their second byte already falls outside the
    // range the lead allows.
    const LossyCase cases[] = {
        {"ascii", "plain", "plain"},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x8E", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x8E"},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + fffd + "b"},
        {"overlong lead", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"truncated at the end", "x\xF0\x9F\x93", "x" + fffd},
        {"truncated before ascii", "\xE2\x82z", fffd + "z"},
        {"bad lead bytes", "\xFF\xFE", fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.out) << c.what;
        EXPECT_EQ(utf8::valid(c.in), c.in == c.out) << c.what;
    }
}

TEST(Utf8, DecodeGivesCodePointsAndSubpartLengths)
{
    struct Case {
        std::string text;
        bool valid;
        size_t length;
        char32_t code;
    } cases[] = {
        {"A", true, 1, U'A'},
        {"\xC3\xA9", true, 2, U'é'},
        {"\xE3\x80\x80", true, 3, U'\u3000'},
        {"\xF0\x9F\x93\x8E", true, 4, U'\U0001F4CE'},
        {"\xF0\x9F\x93", false, 3, 0},
        {"\xE0\x80\x80", false, 1, 0}, // overlong: the second byte is already out of range
        {"\x80", false, 1, 0},
    };
    for (const auto& c : cases) {
        // Decoding at offset 0 reports validity and the bytes consumed, which for invalid input is
        // the length of the invalid subpart. The code point is only checked when the step is
        // valid.
        auto step = utf8::decode(c.text, 0);
        EXPECT_EQ(step.valid, c.valid) << c.text;
        EXPECT_EQ(step.length, c.length) << c.text;
        if (c.valid) {
            EXPECT_EQ(step.code, c.code) << c.text;
        }
    }
}

} // namespace

TEST(Utf8, AppendWritesEachLengthAndDecodesBack)
{
    const std::pair<char32_t, std::string> cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    // The cases sit on each side of every encoded-length boundary, up to the largest code point.
    // Each is appended after "x" and decoded again from offset 1, so the round trip covers both
    // directions.
    for (const auto& [code, bytes] : cases) {
        std::string out = "x";
        utf8::append(out, code);
        EXPECT_EQ(out, "x" + bytes) << static_cast<uint32_t>(code);
        auto step = utf8::decode(out, 1);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.code, code);
    }
}
