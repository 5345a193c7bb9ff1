#include "shell/bridge.h"

#include "command_call.h"
#include "core/project.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <limits>

// The envelope's text is what the page and outside clients read byte for
// byte: field order, escapes and the replacement of invalid UTF-8 included.
TEST(Envelope, TextIsByteForByte)
{
    struct Case {
        const char* what;
        Result<json> result;
        std::string text;
    };
    json nested = json::object();
    nested["z"] = 1;
    nested["a"] = json::array({true, false, nullptr, -3, std::numeric_limits<uint64_t>::max(), 1.5, 0.1, 1e100, 2.0,
                               -0.0, json::object(), json::array()});
    nested["m"] = {{"k", "v"}, {"", json::array({json::array({"deep"})})}};
    const Case cases[] = {
        {"null", json(nullptr), R"({"ok":true,"value":null})"},
        {"text", json("plain"), R"({"ok":true,"value":"plain"})"},
        {"empty text", json(""), R"({"ok":true,"value":""})"},
        {"nested, in field order", nested,
         R"({"ok":true,"value":{"z":1,"a":[true,false,null,-3,18446744073709551615,1.5,0.1,1e+100,2.0,-0.0,{},[]],)"
         R"("m":{"k":"v","":[["deep"]]}}})"},
        {"failure", fail("say \"no\"\n\tnow\\"), R"({"ok":false,"error":"say \"no\"\n\tnow\\"})"},
        {"failure, empty", fail(""), R"({"ok":false,"error":""})"},
        {"escapes and controls", json(std::string("\b\f\r\x01\x1f\x7f/\0!", 9)),
         R"({"ok":true,"value":"\b\f\r\u0001\u001f)"
         "\x7f"
         R"(/\u0000!"})"},
        {"unicode as it is", json("é ✓ 😀 中"), R"({"ok":true,"value":"é ✓ 😀 中"})"},
        {"invalid UTF-8 replaced",
         json("a\xff"
              "b\xc3"
              "c\xc0\xaf"
              "d\xed\xa0\x80"
              "e\xe2\x82"
              "(f\xf0\x9f\x98"),
         "{\"ok\":true,\"value\":\"a\xef\xbf\xbd"
         "b\xef\xbf\xbd"
         "c\xef\xbf\xbd\xef\xbf\xbd"
         "d\xef\xbf\xbd\xef\xbf\xbd"
         "\xef\xbf\xbd"
         "e\xef\xbf\xbd(f\xef\xbf\xbd\"}"},
        {"invalid UTF-8 in a key and a failure", json{{"k\xff", "v\"\xfe"}},
         "{\"ok\":true,\"value\":{\"k\xef\xbf\xbd\":\"v\\\"\xef\xbf\xbd\"}}"},
        {"invalid UTF-8 in a failure", fail("bad \xff byte"), "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge::envelope(c.result), c.text) << c.what;
}

// Long strings cross the writer's fast path in pieces; escapes at every
// place within a piece land where they belong.
TEST(Envelope, LongTextKeepsEveryEscapeInPlace)
{
    for (size_t at = 0; at < 40; ++at) {
        std::string text(64, 'x');
        text[at] = '"';
        text[at + 1] = '\n';
        text[at + 9] = '\xc3';
        text[at + 10] = '\xa9';
        std::string expected = text.substr(0, at) + "\\\"\\n" + text.substr(at + 2);
        EXPECT_EQ(bridge::envelope(json(text)), R"({"ok":true,"value":")" + expected + "\"}") << at;
    }
}

// The largest real answer: screenshots as base64 data URLs in their records.
TEST(Envelope, ListShotsAnswerIsByteForByte)
{
    testing_support::TestApp t;
    auto project = project::create_project(t.app(), "Shots");
    ASSERT_TRUE(project);
    auto shots = t.data_dir() / "projects" / project->id / "workspace" / ".tallox-build" / "screenshots";
    // A PNG's signature and header are all the listing reads: 3 × 2 pixels.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x03\0\0\0\x02\x08\x06\0\0\0\x12\x34\x56\x78", 33);
    testing_support::write_file(shots / "b.png", png);
    testing_support::write_file(shots / "a é.png", png);
    testing_support::write_file(shots / "captions.json", R"({"b.png":"Say \"hi\""})");

    auto answer = testing_support::call(t.app(), "list_shots", {{"projectId", project->id}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(bridge::envelope(answer),
              R"({"ok":true,"value":[)"
              R"({"name":"a é.png","src":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAAASNFZ4",)"
              R"("caption":"","width":3,"height":2},)"
              R"({"name":"b.png","src":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAAASNFZ4",)"
              R"("caption":"Say \"hi\"","width":3,"height":2}]})");
}

// Sent in parts, long strings from the value itself, the text is the same
// byte for byte, whatever each long string holds and wherever it sits.
TEST(Envelope, SentInPartsIsTheSameText)
{
    const size_t from = bridge::Envelope::spliced_from;
    const std::string plain(from, 'p');
    const std::string unicode = std::string(from, 'u') + "é ✓ 😀";
    const std::string escaped = std::string(from, 'e') + "\"\n";
    const std::string invalid = std::string(from, 'i') + "\xff";
    const std::string short_one(from - 1, 's');
    struct Case {
        const char* what;
        Result<json> result;
        size_t sent_whole; // long strings sent from the value
    };
    const Case cases[] = {
        {"a long plain string", json(plain), 1},
        {"long UTF-8", json(unicode), 1},
        {"one byte short", json(short_one), 0},
        {"long, with escapes", json(escaped), 0},
        {"long, invalid UTF-8", json(invalid), 0},
        {"among other values", json{{"a", plain}, {"b", json::array({1, "x", unicode, escaped, plain})}, {"c", "z"}},
         3},
        {"as a key", json{{plain, "v"}}, 0},
        {"a failure", fail(plain), 0},
    };
    for (const auto& c : cases) {
        const std::string expected = bridge::envelope(c.result);
        bridge::Envelope envelope{Result<json>(c.result)};
        const auto pieces = envelope.pieces();
        std::string joined;
        for (std::string_view part : pieces)
            joined += part;
        EXPECT_EQ(joined, expected) << c.what;
        EXPECT_EQ(envelope.size(), expected.size()) << c.what;
        // The envelope's own text, then each long string and the text after it.
        EXPECT_EQ((pieces.size() - 1) / 2, c.sent_whole) << c.what;
        EXPECT_EQ(std::move(envelope).text(), expected) << c.what;
    }
}
