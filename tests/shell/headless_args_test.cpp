// Wrong arguments and malformed bodies sent from outside to every command of
// the table: each gets a clear message, nothing runs, and the server lives.

#include "headless_fixture.h"

#include "shell/all_commands.h"

#include <gtest/gtest.h>

using headless_test::Headless;

namespace {

// A value of the wrong type for `type`; none for Any.
std::optional<json> wrong_value(router::Type type)
{
    using T = router::Type;
    // Each type gets a value the router should refuse: a number for text, -1 for an unsigned
    // field, a fraction for U64, an unknown choice, an array for an object, a list holding a bare
    // number, and a number for a record.
    switch (type) {
    case T::Text:
    case T::OptText:
        return json(12345);
    case T::U32:
    case T::OptU32:
        return json(-1);
    case T::U64:
        return json(1.5);
    case T::OneOf:
        return json("no-such-choice");
    case T::Object:
        return json::array();
    case T::ObjectList:
    case T::RecordList:
        return json::array({1});
    case T::Record:
        return json(7);
    case T::Any:
        return std::nullopt;
    }
    return std::nullopt;
}

// Only the two Opt types may be left out, so an empty args object is only an error for a command
// with some other type.
bool required(router::Type type)
{
    return type != router::Type::OptText && type != router::Type::OptU32;
}

// nested(3) is "[[[]]]", a valid array nested three levels deep.
std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(HeadlessArgs, EveryCommandRefusesMalformedArgumentsWithAClearMessage)
{
    Headless h;
    ASSERT_NE(h.port, 0) << h.first_line;
    const std::string huge(256u << 10, 'x');

    for (const auto& command : shell::all_commands()) {
        std::string name(command.name);
        SCOPED_TRACE(name);
        std::string prefix = "invalid args `";
        // Argument errors: answered by the router before the handler runs.
        std::vector<std::pair<std::string, json>> arg_cases;
        // A command whose args are all optional could accept both an empty object and a
        // non-object, so those cases only apply when something is required.
        bool any_required =
            std::any_of(command.args.begin(), command.args.end(), [](auto& a) { return required(a.type); });
        if (any_required) {
            arg_cases.emplace_back("missing keys", json::object());
            arg_cases.emplace_back("args not an object", json::array({1, 2}));
        }
        if (!command.args.empty()) {
            const auto& first = command.args.front();
            if (auto wrong = wrong_value(first.type)) {
                arg_cases.emplace_back("wrong type", json{{first.key, *wrong}});
                // A bare string is valid for a text key, so the huge string is wrapped in an array
                // to stay the wrong type.
                bool text = first.type == router::Type::Text || first.type == router::Type::OptText;
                arg_cases.emplace_back("huge string where it does not belong",
                                       json{{first.key, text ? json::array({huge}) : json(huge)}});
            }
        }
        for (const auto& [what, a] : arg_cases) {
            // Argument errors come back as HTTP 200 with ok false, unlike the 400 of body errors
            // below.
            json answer = h.post(json{{"cmd", name}, {"args", a}}.dump());
            EXPECT_EQ(answer["status"], 200) << what;
            EXPECT_EQ(answer["ok"], false) << what;
            EXPECT_TRUE(answer.value("error", "").starts_with(prefix))
                << what << ": " << answer.value("error", "").substr(0, 200);
            EXPECT_TRUE(h.answers()) << what;
        }

        // Body errors: refused before any command is looked up.
        std::string key = command.args.empty() ? "x" : command.args.front().key;
        // The 512-bracket case sits two levels below the top, giving depth 514, while the next
        // test shows 512 levels are accepted.
        const std::pair<const char*, std::string> body_cases[] = {
            {"invalid UTF-8", R"({"cmd":")" + name + R"(","args":{")" + key + "\":\"\xff\xfe\"}}"},
            {"deep nesting", R"({"cmd":")" + name + R"(","args":{")" + key + "\":" + nested(100000) + "}}"},
            {"nesting just past the limit", R"({"cmd":")" + name + R"(","args":{")" + key + "\":" + nested(512) + "}}"},
            {"cut short", R"({"cmd":")" + name + R"(","args":{")" + key + "\":"},
            {"trailing bytes", R"({"cmd":")" + name + R"(","args":{}} x)"},
            {"a number past double's range", R"({"cmd":")" + name + R"(","args":{")" + key + "\":-1e400}}"},
            {"a body of five bytes", "1e400"},
        };
        for (const auto& [what, body] : body_cases) {
            json answer = h.post(body);
            EXPECT_EQ(answer["status"], 400) << what;
            EXPECT_EQ(answer["ok"], false) << what;
            EXPECT_TRUE(answer.value("error", "").starts_with("invalid request: "))
                << what << ": " << answer.value("error", "");
            EXPECT_TRUE(h.answers()) << what;
        }
    }
    EXPECT_TRUE(h.running());
}

TEST(HeadlessArgs, NestingUpToTheLimitIsAccepted)
{
    Headless h;
    // The args object itself is two levels below the top.
    std::string value = std::string(510, '[') + "1" + std::string(510, ']');
    json answer = h.post(R"({"cmd":"__test_echo","args":{"value":)" + value + "}}");
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"].dump(), value);
}
