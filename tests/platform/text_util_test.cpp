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
    EXPECT_EQ(text_util::lines("a\r\nb\n\nc"), (L{"a", "b", "", "c"}));
    EXPECT_EQ(text_util::lines("a\n"), (L{"a"}));
    EXPECT_EQ(text_util::lines(""), L{});
    EXPECT_EQ(text_util::lines("\r\n"), (L{""}));
    EXPECT_EQ(text_util::lower_ascii("API Key \xc3\x84"), "api key \xc3\x84");
}

TEST(TextUtil, LowerUnicodeMapsEveryScript)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"My Cool App", "my cool app"},
        {"\xc3\x84RGER \xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91",
         "\xc3\xa4rger \xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"},
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul"}, // one capital becomes two code points
        {"a\tB", "a\tb"},
        {"A\xff"
         "B",
         "a\xff"
         "b"}, // a byte that is no UTF-8 stays as it is
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(text_util::lower_unicode(in), out) << in;
}

} // namespace
