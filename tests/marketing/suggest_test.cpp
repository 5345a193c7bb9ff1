/*
 * Checks next-step suggestions in three ways. It checks the prompt built from the app name and the
 * recent work, and the parsing of the model's answer into at most four ideas. It also runs the
 * suggest_next command end to end against an AI service served by the Env, checking what it sends
 * and when it sends nothing.
 */
#include "marketing/suggest.h"

#include "marketing_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fixed ending every suggestion prompt must carry after the app name and context.
const std::string tail =
    " Suggest exactly 4 concrete next steps \u2014 each a short instruction they would type to an AI app builder "
    "(like \"Add a dark mode toggle\" or \"Add onboarding screens\"). Make them specific to THIS app and varied: a "
    "new feature, an improvement, a design polish, and a sharing or monetization idea. Each under 8 words, "
    "imperative, no trailing period. Return ONLY a JSON array of 4 strings.";

} // namespace

TEST(SuggestPrompt, NamesTheAppAndWhatWasDone)
{
    struct Case {
        std::string name;
        std::string recent;
        std::string context;
    };
    // recent is trimmed, a non-breaking space included. When nothing is left, the context says the
    // app was just created. The name is inserted as given, its quotes and spaces kept.
    const Case cases[] = {
        {"Pebble", "", "They just created the app."},
        {"Pebble", " \n\t\u00a0", "They just created the app."},
        {"Pebble", "  Added a notes list.\n", "They most recently did this: Added a notes list."},
        {"Pebble", "added search", "They most recently did this: added search"},
        {" My \"App\" ", "x", "They most recently did this: x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suggest::suggest_prompt(c.name, c.recent),
                  "An indie developer is building an iOS app called \"" + c.name + "\". " + c.context + tail)
            << c.recent;
}

TEST(ParseIdeas, TakesUpToFourTrimmedStringsOfOneArray)
{
    using Ideas = std::vector<std::string>;
    struct Case {
        const char* text;
        Ideas ideas;
    };
    // The whole text, apart from surrounding whitespace, must be one JSON array. Code fences,
    // leading or trailing prose, an object or a bare string give no ideas. Non-string and blank
    // items are skipped before counting, so the fifth case still yields a to d. Kept strings are
    // trimmed at the ends, but inner double spaces and a final period stay.
    const Case cases[] = {
        {R"(["Add search","Add widgets"])", {"Add search", "Add widgets"}},
        {"\n  [\"a\"]  \n", {"a"}},
        {R"(["1","2","3","4","5","6"])", {"1", "2", "3", "4"}},
        {R"(["  Add search ", 3, "   ", null, ["x"], "Add  dark mode."])", {"Add search", "Add  dark mode."}},
        {R"([1, 2, "", " ", "a", "b", "c", "d", "e"])", {"a", "b", "c", "d"}},
        {"[]", {}},
        {"```json\n[\"Add search\"]\n```", {}},
        {"Here you go: [\"Add search\"]", {}},
        {R"(["Add search"] and more)", {}},
        {R"({"ideas":["Add search"]})", {}},
        {R"("Add search")", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suggest::parse_ideas(c.text), c.ideas) << c.text;
}

TEST(SuggestNext, AsksTheServiceAboutTheProjectAndReadsItsIdeas)
{
    marketing_test::Env env;
    env.serve_ai({{"ai:aso",
                   {{{"json", {{"text", R"(["Add search", 3, " Add widgets "])"}}}},
                    {{"json", {{"text", "```json\n[\"Add search\"]\n```"}}}},
                    {{"json", {{"ideas", {"Add search"}}}}},
                    {{"status", 502}, {"raw", "bad gateway"}}}}});
    auto id = env.project("Pebble");
    const json args = {{"projectId", id}, {"recent", " Added a notes list. "}};

    // The four served answers are used in order. Mixed items give two ideas, a fenced array and an
    // object each give an empty list rather than an error, and the 502 becomes an error quoting
    // the status and body.
    EXPECT_EQ(env.call("suggest_next", args).value(), json({"Add search", "Add widgets"}));
    EXPECT_EQ(env.call("suggest_next", args).value(), json::array());
    EXPECT_EQ(env.call("suggest_next", args).value(), json::array());
    EXPECT_EQ(env.call("suggest_next", args).error(), "Generation failed (502): bad gateway");

    auto sent = env.ai_requests();
    ASSERT_EQ(sent.size(), 4u);
    // The body sent carries kind "aso" and a prompt built from recent after trimming.
    EXPECT_EQ(sent[0]["body"],
              json({{"kind", "aso"}, {"prompt", suggest::suggest_prompt("Pebble", "Added a notes list.")}}).dump());
}

TEST(SuggestNext, SignedOutOrWithoutAProjectSendsNothing)
{
    marketing_test::Env env;
    env.serve_ai(json::object(), false);
    auto id = env.project();
    EXPECT_EQ(env.call("suggest_next", {{"projectId", id}, {"recent", ""}}).error(),
              "Please sign in to use AI generation.");
    // An unknown project fails too, and neither call reaches the service.
    EXPECT_FALSE(env.call("suggest_next", {{"projectId", "no-such"}, {"recent", ""}}));
    EXPECT_TRUE(env.ai_requests().empty());
}
