/*
 * Tests the json type and the json_io reader and writer against the library they wrap. Objects
 * keep the key order of their text, and sorted_keys reorders every level. json_io::parse turns
 * every library failure into a short message, caps depth at max_depth and the value count at
 * max_values, and otherwise reads what json::parse reads to the same value. json_io::append writes
 * what the library's compact dump writes. A watch predicate given the path of each object makes
 * repeated keys fail with Kind::DuplicateKey.
 */
#include "json_kinds.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <limits>

using testing_support::json_kinds;

namespace {

// Parsing, brace lists and the _json literal all keep insertion order, so a dump gives back the
// keys as written.
TEST(Json, ObjectsKeepTheirTextsKeyOrder)
{
    EXPECT_EQ(json::parse(R"({"b":1,"a":{"d":2,"c":3}})").dump(), R"({"b":1,"a":{"d":2,"c":3}})");
    EXPECT_EQ((json{{"z", 1}, {"y", 2}}).dump(), R"({"z":1,"y":2})");
    EXPECT_EQ(R"({"q":1,"o":2})"_json.dump(), R"({"q":1,"o":2})");
}

TEST(Json, SortedKeysSortsEveryObjectAtAnyDepth)
{
    // Keys sort by their bytes: "Z" (0x5A) comes before "a" (0x61), which comes before "é" (0xC3
    // 0xA9). Objects inside arrays are sorted too, and a scalar comes back as it is.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"([{"b":[{"y":0,"x":1}],"a":null},3,"s"])", R"([{"a":null,"b":[{"x":1,"y":0}]},3,"s"])"},
        {R"({"é":1,"Z":2,"a":3})", R"({"Z":2,"a":3,"é":1})"},
        {"42", "42"},
    };
    for (const auto& [in, out] : cases) {
        // From a value kept, which stays as it was, and from one given up.
        const json kept = json::parse(in);
        EXPECT_EQ(sorted_keys(kept).dump(), out) << in;
        // sorted_keys on a const value returns a sorted copy and leaves the value in its text
        // order.
        EXPECT_EQ(kept.dump(), json::parse(in).dump()) << in;
        EXPECT_EQ(sorted_keys(json::parse(in)).dump(), out) << in;
    }
}

// nested(3) is "[[[]]]", three lists deep with one value at each level.
std::string nested(size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string repeated(std::string_view part, size_t times)
{
    std::string out;
    out.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// Whatever the text, the reader answers a value or a message; the process
// never sees an exception of the library.
TEST(JsonReader, EveryLibraryFailureIsAMessage)
{
    // Each message only has to appear somewhere in the error. The key with 400 zeros after its 1
    // overflows a double. A depth of 100000 must give the depth message, not exhaust the stack.
    // The NUL cases show the reader refusing bytes the library would leave unread. The last three
    // reach the value cap through empty lists, zeros ended by a fraction, and objects inside a
    // key.
    const std::pair<std::string, std::string> cases[] = {
        {"1e400", "number overflow parsing '1e400'"},
        {"[-1e400]", "number overflow parsing '-1e400'"},
        {R"({"n":1)" + std::string(400, '0') + "}", "number overflow parsing"},
        {nested(json_io::max_depth + 1), "JSON nested deeper than 512 levels"},
        {nested(100000), "JSON nested deeper than 512 levels"},
        {R"({"a":[1,2)", "parse error"},
        {"", "parse error"},
        {"[1] x", "parse error"},
        {"\"\xff\"", "parse error"},
        {std::string("[\"a\0b\"]", 7), "parse error"},
        {"\"" + std::string(1u << 20, 'a'), "parse error"},
        // The library's reader would stop at a NUL and ignore what follows.
        {std::string("{\"a\":1}\0{\"b\":2}", 15), "parse error at byte 7: unexpected NUL byte"},
        {std::string("[1,\0 2]", 7), "parse error at byte 3: unexpected NUL byte"},
        {std::string("\0", 1), "parse error at byte 0: unexpected NUL byte"},
        // Values are bounded, not only bytes: "[]," costs three bytes and a
        // value of tens.
        {"[" + repeated("[],", json_io::max_values) + "[]]", "JSON with more than 1048576 values"},
        {"[" + repeated("0,", json_io::max_values) + "1.5]", "JSON with more than 1048576 values"},
        {"{\"k\":[" + repeated("{},", json_io::max_values) + "{}]}", "JSON with more than 1048576 values"},
    };
    for (const auto& [text, message] : cases) {
        auto value = json_io::parse(text);
        ASSERT_FALSE(value) << text.substr(0, 40);
        EXPECT_TRUE(value.error().starts_with(message) || value.error().find(message) != std::string::npos)
            << text.substr(0, 40) << ": " << value.error();
        // No library exception head may pass through to the caller.
        EXPECT_FALSE(value.error().starts_with("[json.exception")) << value.error();
        // A one-mebibyte unterminated string still gives a message of at most 300 bytes.
        EXPECT_LE(value.error().size(), 300u);
    }
}

TEST(JsonReader, ReadsWhatTheLibraryReadsKeepingFieldOrder)
{
    // Forty keys, written from k40 down to k1, so a reader that sorted or indexed its keys would
    // show a different order from the text.
    std::string many = "{";
    for (int i = 40; i > 0; --i)
        many += (i == 40 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
    many += "}";
    // nested(max_depth) is exactly at the limit, so it must be read, while max_depth + 1 above is
    // refused.
    const std::string cases[] = {
        R"({"b":1,"a":{"d":[true,null,"x"],"c":-3.5}})",
        R"([1,18446744073709551615,-9223372036854775808,1e308,"\u00e9"])",
        "  42 ",
        R"("text")",
        nested(json_io::max_depth),
        many,
        R"({"z":{},"y":[],"x":[{}]})",
    };
    for (const auto& text : cases) {
        auto value = json_io::parse(text);
        ASSERT_TRUE(value) << text.substr(0, 40) << ": " << value.error();
        EXPECT_EQ(value->dump(), json::parse(text).dump()) << text.substr(0, 40);
    }
}

// Plain text is read apart from the library; both give the same value, of
// the same kinds, and what either refuses is refused.
TEST(JsonReader, AgreesWithTheLibraryOnEveryForm)
{
    // 64 pieces: runs of 0 to 8 'x' followed in turn by \n, \" or é, so escapes and plain runs of
    // every short length fall at every offset.
    std::string escapes = "\"";
    for (int i = 0; i < 64; ++i)
        escapes += std::string(size_t(i % 9), 'x') + (i % 3 == 0 ? "\\n" : i % 3 == 1 ? "\\\"" : "é");
    escapes += "\"";
    const std::string accepted[] = {
        R"("\"\\\/\b\f\n\r\t")",
        R"("\u0000\u001f\u00e9\u20ac\ud83d\ude00\uD83D\uDE00\uffff")",
        "\"é ✓ 😀 \x7f\"",
        R"([0,-0,5,-5,999999999999999999,-999999999999999999])",
        R"([1234567890123456789,12345678901234567890,-1234567890123456789,99999999999999999999])",
        R"([1.5,-0.0,1e5,1E-5,2e+3,0.1])",
        " \t\r\n{ \"a\" : [ 1 , true , false , null ] , \"b\" : { } } \n",
        "[[],[[]],{},{\"\":\"\"}]",
        escapes,
        "\"" + std::string(4096, 'z') + "\\n\"",
    };
    for (const auto& text : accepted) {
        auto value = json_io::parse(text);
        ASSERT_TRUE(value) << text.substr(0, 60) << ": " << value.error();
        json library = json::parse(text);
        EXPECT_EQ(value->dump(), library.dump()) << text.substr(0, 60);
        // The kinds are compared as well as the dumps, so a number read as a different kind is
        // caught even when its text matches.
        EXPECT_EQ(json_kinds(*value), json_kinds(library)) << text.substr(0, 60);
    }
    const std::string refused[] = {
        R"("\ud800")",
        R"("\udc00x")",
        R"("\ud800\u0041")",
        R"("\x")",
        R"("\u12")",
        "\"a\tb\"",
        "\"a\x01\"",
        "\"\xc3\"",
        "\"\xed\xa0\x80\"",
        "01",
        "-",
        "+1",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "[1 2]",
        "tru",
        "nul",
        "\xef\xbb\xbf[1]x",
        "[1]]",
        "{\"a\":1}}",
        "\"abc",
    };
    for (const auto& text : refused) {
        auto value = json_io::parse(text);
        EXPECT_FALSE(value) << text;
        // The library must refuse them as well, so any disagreement on a refusal shows up here.
        EXPECT_FALSE(json::accept(text)) << text;
    }
}

// The writer's text is the library's compact dump with invalid UTF-8
// replaced, byte for byte, whatever the value holds.
TEST(JsonWriter, WritesWhatTheLibraryWrites)
{
    // All 256 byte values, including NUL, control bytes and bytes that are not valid UTF-8.
    std::string every_byte;
    for (int c = 0; c < 256; ++c)
        every_byte += char(c);
    std::string mixed;
    for (int i = 0; i < 200; ++i)
        mixed += std::string(size_t(i % 11), 'x') + (i % 4 == 0 ? "\"" : i % 4 == 1 ? "é\n" : i % 4 == 2 ? "\\" : "😀");
    json record = json::object();
    record["z"] = -7;
    // The library dumps NaN as null, so the writer has to as well.
    record["a"] = {1.25, 1e-7, 123456789012345678.0, -0.0, std::numeric_limits<double>::quiet_NaN()};
    // A key holding a control byte and 0xFF checks escaping and replacement in keys, not only in
    // values.
    record["k\x01\xff"] = {{"in", json::array()}, {"out", json::object()}};
    const json cases[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<int64_t>::min(),
        std::numeric_limits<uint64_t>::max(),
        "",
        every_byte,
        mixed,
        std::string(100000, 'q') + "\xf0\x9f",
        "\xe2\x82\xac\xe2\x82",
        record,
        json::array({record, every_byte, json::array({json::array()})}),
        json::binary({1, 2, 3}),
    };
    for (const auto& value : cases) {
        std::string out = "prefix";
        json_io::append(out, value);
        // Indent -1 gives the compact form; ensure_ascii false keeps UTF-8 as raw bytes, and
        // error_handler_t::replace swaps bytes that are not UTF-8 for U+FFFD.
        EXPECT_EQ(out, "prefix" + value.dump(-1, ' ', false, json::error_handler_t::replace)) << value.type_name();
    }
}

// A repeated key keeps its first place and its last value, as the library's
// own parser has it, in small objects and in large ones.
TEST(JsonReader, RepeatedKeysKeepTheFirstPlaceAndTheLastValue)
{
    // dup and k5 each come twice among more than a hundred members; k5 changes from 5 to [5], and
    // the dump must keep it in its first position.
    std::string large = "{\"dup\":1";
    for (int i = 0; i < 100; ++i)
        large += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    large += ",\"dup\":2,\"k5\":[5]}";
    for (const std::string& text : {std::string(R"({"a":1,"b":2,"a":3})"), large}) {
        auto value = json_io::parse(text);
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(value->dump(), json::parse(text).dump());
    }
}

TEST(JsonReader, NamedObjectsRefuseRepeatedKeys)
{
    // The predicate gets the key path of each object; an empty path is the top object, so only its
    // keys are watched.
    auto top_only = [](const std::vector<std::string>& path) { return path.empty(); };
    auto refused = json_io::parse(R"({"a":1,"a":2})", top_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, json_io::Error::Kind::DuplicateKey);
    EXPECT_EQ(refused.error().message, "duplicate field `a`");
    // Any other fault is not taken for a repeated key.
    for (const char* text : {R"({"a":1,)", R"({"a":1} x)", R"({"a":1e999})"}) {
        auto bad = json_io::parse(text, top_only);
        ASSERT_FALSE(bad) << text;
        // Truncation, trailing text and overflow fail as Invalid even with watching on.
        EXPECT_EQ(bad.error().kind, json_io::Error::Kind::Invalid) << text;
    }
    auto inner = json_io::parse(R"({"a":{"b":1,"b":2}})", top_only);
    ASSERT_TRUE(inner) << inner.error().message;
    // The inner object is not watched, so its repeated key keeps the last value, 2, as unwatched
    // reading does.
    EXPECT_EQ(inner->dump(), R"({"a":{"b":2}})");
    // An array element shows in the path as "", so {"a":[{...}]} has the path {"a",""} and is
    // refused, while the same object under "c" is read.
    auto by_path = [](const std::vector<std::string>& path) { return path == std::vector<std::string>{"a", ""}; };
    EXPECT_FALSE(json_io::parse(R"({"a":[{"b":1,"b":2}]})", by_path));
    EXPECT_TRUE(json_io::parse(R"({"c":[{"b":1,"b":2}]})", by_path));
}

} // namespace

// max_values - 1 zeros plus the list itself make exactly max_values values; one more zero is one
// past the cap.
TEST(JsonReader, ReadsUpToTheMostValues)
{
    // The list itself is one of them.
    std::string most = "[" + repeated("0,", json_io::max_values - 2) + "0]";
    auto value = json_io::parse(most);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->size(), json_io::max_values - 1);
    auto past = json_io::parse("[" + repeated("0,", json_io::max_values - 1) + "0]");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "JSON with more than 1048576 values");
}

// A text past the most values is refused as such, however it is made up,
// and one with a fault before that point is refused for its fault, as the
// library's reader would.
TEST(JsonReader, ATextPastTheMostValuesSaysWhatComesFirst)
{
    // max_values empty lists, each one value, so any list that wraps them passes the cap.
    const std::string many = repeated("[],", json_io::max_values);
    const std::string too_many = "JSON with more than 1048576 values";
    struct Case {
        const char* what;
        std::string text;
        std::string error; // its start
    };
    // Whichever comes first in the text wins: an overflow, a syntax fault or depth 600 ahead of
    // the cap is reported, but a fault after the cap is not. In the second case each object costs
    // two values (the object and its string), so max_values / 2 of them reach the cap. Without
    // watching, a repeated key is no fault, so that case also reports the cap.
    const Case cases[] = {
        {"empty lists", "[" + many + "[]]", too_many},
        {"texts, keys and escapes", "[" + repeated(R"({"k\u00e9":"a\nb"},)", json_io::max_values / 2) + "0]", too_many},
        {"a fraction first", "[0.5," + many + "0]", too_many},
        {"a fault past the most", "[" + many + "[}]", too_many},
        {"a number out of range first", "[1e400," + many + "0]", "number overflow"},
        {"a fault first", "[0,," + many + "0]", "syntax error"},
        {"too deep first", std::string(600, '[') + many, "JSON nested deeper than 512 levels"},
        {"a repeated key first", R"([{"a":1,"a":2},)" + many + "0]", too_many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = json_io::parse(c.text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        // Named objects are read as the library reads them, repeated keys
        // refused.
        auto named = json_io::parse(c.text, [](const std::vector<std::string>&) { return true; });
        ASSERT_FALSE(named);
        EXPECT_NE(
            named.error().message.find(std::string(c.what) == "a repeated key first" ? "duplicate field `a`" : c.error),
            std::string::npos)
            << named.error().message;
    }
}
