#include "platform/escape.h"

#include <gtest/gtest.h>

namespace {

// One input and its expected output, shared by the tables.
struct EscapeCase {
    std::string in;
    std::string out;
};

TEST(Escape, SwiftLiteralEscapesEveryControlCharacter)
{
    // The C1 character (bytes C2 85) is escaped; the non-breaking space (C2 A0) is not a control
    // character and stays.
    const EscapeCase cases[] = {
        {"plain é", "plain é"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"esc\x1b del\x7f", "esc\\u{1B} del\\u{7F}"},
        {"c1 \xC2\x85 nbsp \xC2\xA0", "c1 \\u{85} nbsp \xC2\xA0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape::swift_literal(c.in), c.out) << c.in;
}

TEST(Escape, DebugQuotedLeavesC1AndUsesLowerHex)
{
    const EscapeCase cases[] = {
        {"", "\"\""},
        {"-scheme", "\"-scheme\""},
        {"q\"\\\n", "\"q\\\"\\\\\\n\""},
        {"\x1b\xC2\x85", "\"\\u{1b}\xC2\x85\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape::debug_quoted(c.in), c.out) << c.in;
}

TEST(Escape, XmlEscapesTheFiveSpecialCharacters)
{
    EXPECT_EQ(escape::xml(R"(A&B <team> "x" 'y')"), "A&amp;B &lt;team&gt; &quot;x&quot; &apos;y&apos;");
}

TEST(Escape, ControlCharactersAreC0DelAndC1)
{
    // A lone C2 byte with nothing after it is not counted as C1.
    const std::pair<std::string, bool> cases[] = {
        {"sonnet-4", false}, {"é ü ß", false},   {"\xC2\xA0", false}, {"a\tb", true},
        {"a\x7f", true},     {"\xC2\x9F", true}, {"\xC2", false},     {std::string("\0", 1), true},
    };
    for (const auto& [text, control] : cases)
        EXPECT_EQ(escape::has_control(text), control) << text;
}

} // namespace
