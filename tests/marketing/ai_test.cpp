/*
 * Tests the AI client in marketing/ai.h against the fake cloud backend. It covers what each call
 * refuses when signed out or when the keychain cannot be read, the exact bodies and headers it
 * sends, the refresh of a session near expiry, and how answers and failures become results or
 * messages. Each TEST_F starts a fresh fake with serve() and, where a session is needed, stores
 * the seeded one with sign_in(). The fake's request log then shows what went out. SearchLines
 * needs no fake, since search_lines works on an answer already parsed.
 */
#include "ai_env.h"
#include "marketing/ai.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ai_test;

using AiClient = AiTest;

TEST_F(AiClient, SignedOutSendsNothing)
{
    // With no sign_in() no session is stored; the fake runs only so that its log can show nothing
    // reached it.
    serve();
    auto text = ai::call_proxy("aso", "p");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Please sign in to use AI generation.");
    // The image and vision calls share the text call's sign-in message, while audio and the
    // transcribe command have a message of their own.
    EXPECT_EQ(ai::call_proxy_image("p", std::nullopt).error(), text.error());
    EXPECT_EQ(ai::call_proxy_vision("AAAA", "image/png", "p").error(), text.error());
    EXPECT_EQ(ai::call_proxy_audio("AAAA", "audio/m4a").error(), "Please sign in to use transcription.");
    // Search has no error to give: signed out, it answers no lines.
    EXPECT_TRUE(ai::firecrawl_search("q").empty());
    auto transcribed = run("transcribe", {{"audio", "AAAA"}, {"mimeType", "audio/m4a"}});
    ASSERT_FALSE(transcribed);
    EXPECT_EQ(transcribed.error(), "Please sign in to use transcription.");
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(AiClient, AKeychainThatCannotBeReadIsNotSignedOut)
{
    serve();
    sign_in();
    const auto items = m_dir / "keychain" / "generic-passwords.json";
    // A lone "[" is not valid JSON, so the stored session cannot be parsed; the expected message
    // names the damaged file instead of asking the user to sign in.
    write_file(items, "[");
    const std::string expected =
        "Couldn't read your session from the Keychain: security: the keychain file " + items.string() + " is damaged";
    EXPECT_EQ(ai::call_proxy("aso", "p").error(), expected);
    EXPECT_EQ(ai::call_proxy_audio("AAAA", "audio/m4a").error(), expected);
    EXPECT_TRUE(ai::firecrawl_search("q").empty());
    // No request goes out, not even one to refresh the session.
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(AiClient, EachOperationSendsItsBodyWithKeysInByteOrder)
{
    struct Case {
        std::function<void()> send;
        std::string route;
        std::string body;
    };
    // Each expected body lists its keys in byte order ("image" < "kind" < "mimeType" < "prompt");
    // an image call given a picture but no type sends "image/png".
    const std::vector<Case> cases{
        {[] { (void)ai::call_proxy("aso", "Write \"copy\""); }, "ai:aso",
         R"({"kind":"aso","prompt":"Write \"copy\""})"},
        {[] { (void)ai::call_proxy("icon", "p"); }, "ai:icon", R"({"kind":"icon","prompt":"p"})"},
        {[] { (void)ai::call_proxy_image("scene", std::nullopt); }, "ai:image", R"({"kind":"image","prompt":"scene"})"},
        {[] { (void)ai::call_proxy_image("scene", "/9j/4AAQ"); }, "ai:image",
         R"({"image":"/9j/4AAQ","kind":"image","mimeType":"image/png","prompt":"scene"})"},
        {[] { (void)ai::call_proxy_vision("iVBO", "image/jpeg", "caption"); }, "ai:vision",
         R"({"image":"iVBO","kind":"vision","mimeType":"image/jpeg","prompt":"caption"})"},
        {[] { (void)ai::call_proxy_audio("AAAA", "audio/webm"); }, "ai:transcribe",
         R"({"audio":"AAAA","kind":"transcribe","mimeType":"audio/webm"})"},
        {[] { (void)ai::firecrawl_search("habit app"); }, "search", R"({"action":"search","query":"habit app"})"},
    };
    serve();
    sign_in();
    // All seven calls go to one fake with a session that never expires, so ai_requests() gives
    // them back in the order sent and sent[i] pairs with cases[i].
    for (const auto& c : cases)
        c.send();
    auto sent = ai_requests();
    ASSERT_EQ(sent.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body);
        EXPECT_EQ(sent[i]["route"], cases[i].route);
        EXPECT_EQ(sent[i]["method"], "POST");
        EXPECT_EQ(sent[i]["body"], cases[i].body);
        // "apikey" and "auth" hold the fake's verdict on the header ("ok", "missing" or "wrong"),
        // never the value itself.
        EXPECT_EQ(sent[i]["apikey"], "ok");
        EXPECT_EQ(sent[i]["auth"], "ok");
        EXPECT_EQ(sent[i]["content_type"], "application/json");
    }
}

TEST_F(AiClient, SessionAboutToExpireIsRefreshedFirst)
{
    serve();
    // Thirty seconds from now counts as about to expire: the refresh route must come before the AI
    // call, and the stored access token must be replaced.
    sign_in(std::time(nullptr) + 30);
    ASSERT_TRUE(ai::call_proxy("aso", "p"));
    EXPECT_EQ(fake().routes(), (std::vector<std::string>{"token:refresh_token", "ai:aso"}));
    auto stored = cloud::load_session().value();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->access_token, seeded_access);
}

TEST_F(AiClient, AnswersAndFailures)
{
    struct Case {
        json answer;
        bool audio;
        std::string outcome; // the answer's compact JSON, or the message
        bool prefix_only = false;
    };
    // A success gives back the answer's JSON whatever its shape, even an array. A failure names
    // the operation and the status, then the raw text or a string "message" or "error" field,
    // trimmed. A body with no usable words gets a phrase chosen by status: 500 internal error, 502
    // could not be reached, 429 busy.
    const std::vector<Case> cases{
        {{{"json", {{"text", "hi"}}}}, false, R"({"text":"hi"})"},
        {{{"json", json::array({1, 2})}}, false, "[1,2]"},
        {{{"status", 500}, {"raw", "oops"}}, false, "Generation failed (500): oops"},
        {{{"status", 500}, {"raw", "oops"}}, true, "Transcription failed (500): oops"},
        {{{"status", 502}, {"base64", "/////w=="}}, false, "Generation failed (502): the service could not be reached"},
        // The service's JSON error is said in its own words.
        {{{"status", 500}, {"json", {{"message", " The AI service is busy "}}}},
         false,
         "Generation failed (500): The AI service is busy"},
        {{{"status", 503}, {"json", {{"message", "Try again later"}, {"code", 7}}}},
         true,
         "Transcription failed (503): Try again later"},
        {{{"status", 429}, {"json", {{"error", "Rate limit reached for this account"}}}},
         false,
         "Generation failed (429): Rate limit reached for this account"},
        // A body without words is never quoted: the status says what happened.
        {{{"status", 500}, {"json", {{"code", "WORKER_ERROR"}, {"message", ""}}}},
         false,
         "Generation failed (500): the service had an internal error"},
        {{{"status", 500}, {"json", {{"message", 7}}}},
         false,
         "Generation failed (500): the service had an internal error"},
        {{{"status", 500}, {"json", json::array({"message"})}},
         false,
         "Generation failed (500): the service had an internal error"},
        {{{"status", 502}, {"raw", "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>"}},
         false,
         "Generation failed (502): the service could not be reached"},
        {{{"status", 429}, {"raw", ""}}, true, "Transcription failed (429): the service is busy"},
        {{{"raw", "not json"}}, false, "Failed to read JSON: ", true},
        {{{"drop", true}}, false, "Couldn't reach the server: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        // Each case gets a fresh fake, and only the route its call uses is scripted.
        serve({{c.audio ? "ai:transcribe" : "ai:aso", json::array({c.answer})}});
        sign_in();
        auto got = c.audio ? ai::call_proxy_audio("AAAA", "audio/m4a") : ai::call_proxy("aso", "p");
        std::string outcome = got ? got->dump() : got.error();
        // For a body that is not JSON or a dropped connection, only the start of the message is
        // fixed; the rest comes from the parser or the HTTP library.
        if (c.prefix_only)
            EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        else
            EXPECT_EQ(outcome, c.outcome);
        // Whatever the outcome, the seeded access token must not leak into it.
        EXPECT_EQ(outcome.find(seeded_access), std::string::npos);
    }
}

TEST(SearchLines, ReadsTitlesAndDescriptions)
{
    auto answer = R"({"results": [
        {"title": "Habit Hero", "description": "Build habits"},
        {"title": "Only a title", "description": ""},
        {"title": "", "description": "Only a description"},
        {"title": 7, "description": null},
        {},
        "not an object",
        {"title": "Trailing \u2014 \u2014  ", "description": 3},
        {"title": "Keeps its hyphen -"},
        {"title": "  padded\t", "description": "\n"}
    ]})"_json;
    // An entry needs a non-empty string title or description. Trailing dashes and spaces come off,
    // so "Trailing — —" becomes "Trailing", yet a lone hyphen stays. A non-string field is ignored
    // without failing the entry, and an entry with neither field is dropped.
    EXPECT_EQ(ai::search_lines(answer),
              (std::vector<std::string>{"Habit Hero \u2014 Build habits", "Only a title", "Only a description",
                                        "Trailing", "Keeps its hyphen -",
                                        // the joiners go before the white space
                                        "padded\t \u2014"}));
    // With no "results" array, or with an answer that is not an object, there are no lines.
    for (const char* none : {R"({})", R"({"results": {}})", "[]", "null"})
        EXPECT_TRUE(ai::search_lines(json::parse(none)).empty()) << none;
}

TEST_F(AiClient, SearchFailuresGiveNoLines)
{
    // A 500, a body that is not JSON and a dropped connection all end as no lines, not as an
    // error.
    for (json answer : {json{{"status", 500}, {"raw", "down"}}, json{{"raw", "not json"}}, json{{"drop", true}}}) {
        serve({{"search", json::array({answer})}});
        sign_in();
        EXPECT_TRUE(ai::firecrawl_search("q").empty()) << answer.dump();
    }
}

TEST_F(AiClient, TranscribeAnswersTheTrimmedText)
{
    // A whitespace-only text, a non-string text and a missing text all succeed with an empty
    // string.
    const std::vector<std::pair<json, std::string>> cases{
        {{{"text", "  Hello there.\n"}}, "Hello there."},
        {{{"text", " \t\n"}}, ""},
        {{{"text", 5}}, ""},
        {json::object(), ""},
    };
    for (const auto& [body, text] : cases) {
        serve({{"ai:transcribe", json::array({{{"json", body}}})}});
        sign_in();
        auto got = ai::transcribe("AAAA", "audio/m4a");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, text) << body.dump();
    }
}

} // namespace
