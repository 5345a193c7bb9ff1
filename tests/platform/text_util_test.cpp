/*
 * Checks the text_util helpers. trim and trim_end strip Unicode white space from UTF-8 text, and
 * lines splits on LF or CRLF. lower_ascii and lower_unicode lowercase, and hex_lower writes bytes
 * as hex.
 */
#include "platform/text_util.h"

#include <gtest/gtest.h>

namespace {

TEST(TextUtil, TrimTakesUnicodeWhiteSpace)
{
    struct Case {
        std::string text;
        std::string both;
        std::string end;
    };
    // Each case gives the text, its trim from both ends and its trim from the end only, so leading
    // white space must survive trim_end.
    const Case cases[] = {
        {"  a b \t\r\n", "a b", "  a b"},
        {"\xc2\xa0x\xe2\x80\x83", "x", "\xc2\xa0x"}, // no-break space, em space
        {"\xe3\x80\x80\xe2\x80\xa8", "", ""},        // ideographic space, line separator
        {"\xff \xff", "\xff \xff", "\xff \xff"},     // invalid bytes are content
        {"", "", ""},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_util::trim(c.text), c.both);
        EXPECT_EQ(text_util::trim_end(c.text), c.end);
    }
}

TEST(TextUtil, LinesDropTheirEnds)
{
    using L = std::vector<std::string_view>;
    // A trailing line end adds no empty line, a lone CRLF is one empty line, and an empty text has
    // none.
    EXPECT_EQ(text_util::lines("a\r\nb\n\nc"), (L{"a", "b", "", "c"}));
    EXPECT_EQ(text_util::lines("a\n"), (L{"a"}));
    EXPECT_EQ(text_util::lines(""), L{});
    EXPECT_EQ(text_util::lines("\r\n"), (L{""}));
    // Only ASCII letters change; the multibyte letter's bytes pass through.
    EXPECT_EQ(text_util::lower_ascii("API Key \xc3\x84"), "api key \xc3\x84");
}

TEST(TextUtil, LowerUnicodeFollowsUnicodeWhateverTheLocale)
{
    const std::pair<std::string, std::string> cases[] = {
        {"ÄÖÜ Straße", "äöü straße"},
        {"ΣΟΦΙΑ", "σοφια"},
        {"İstanbul", "i\u0307stanbul"}, // the one capital that lowers to two code points
        {"ABC\xff", "abc\uFFFD"},       // invalid bytes are replaced
        {"", ""},
    };
    for (const auto& [text, lower] : cases)
        EXPECT_EQ(text_util::lower_unicode(text), lower) << text;
}

TEST(TextUtil, HexLowerWritesTwoDigitsPerByte)
{
    // The explicit length keeps the leading NUL byte in the string; each byte gives two lowercase
    // digits.
    EXPECT_EQ(text_util::hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(text_util::hex_lower(""), "");
}

} // namespace
