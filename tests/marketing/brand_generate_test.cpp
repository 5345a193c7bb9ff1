/*
 * Runs generate_brand against the fake cloud. One prompt is sent, the answer is read into a kit,
 * and the kit is stored as brand.json and returned. Each case calls answer() to queue replies and
 * sign in, then makes a project, so every loop pass starts from a fresh fake and project. Failure
 * cases compare snapshots of every stored project file to show nothing was written.
 */
#include "brand_env.h"
#include "marketing/brand.h"

#include <gtest/gtest.h>

namespace {

using brand_test::BrandAi;
using brand_test::text_answer;
using testing_support::read_file;
using testing_support::write_file;

// Every unusable answer gives this one error, whatever made it unusable.
const std::string try_again = "The AI service sent back no usable brand kit — try again.";

// Palette entries are trimmed, and the handle loses its at signs and spaces and is lower-cased,
// giving stepup.
const std::string kit_text = R"({"palette": [" #1F1F1F ", "#FAFAFA"], "headingFont": "Inter", "bodyFont": "Lora",
    "voice": "Calm and clear.", "tagline": "Walk more", "handle": " @@Step Up ", "profileName": "Step Up",
    "bio": "Every step counts."})";

} // namespace

TEST_F(BrandAi, GenerateStoresAndAnswersTheReadKit)
{
    answer({text_answer(kit_text)});
    auto id = project();
    // The concept is trimmed before it reaches brand_prompt.
    auto kit = run("generate_brand", {{"projectId", id}, {"concept", "  a pedometer  "}});
    ASSERT_TRUE(kit) << kit.error();
    const std::string expected = R"({"palette":["#1F1F1F","#FAFAFA"],"headingFont":"Inter","bodyFont":"Lora",)"
                                 R"("voice":"Calm and clear.","tagline":"Walk more","handle":"stepup",)"
                                 R"("profileName":"Step Up","bio":"Every step counts."})";
    EXPECT_EQ(kit->dump(), expected);
    EXPECT_EQ(read_file(dir(id) / "brand.json"), expected);
    // The command's answer, brand.json and get_brand all carry the same bytes.
    EXPECT_EQ(run("get_brand", {{"projectId", id}}).value().dump(), expected);
    ASSERT_EQ(bodies().size(), 1u);
    EXPECT_EQ(bodies()[0], (json{{"kind", "aso"}, {"prompt", brand::brand_prompt("My App!", "a pedometer")}}));
}

TEST_F(BrandAi, ABlankConceptFallsBackToTheStoredDescription)
{
    struct Case {
        std::string concept_arg;
        std::optional<std::string> aso_file;
        std::optional<std::string> sent_concept; // none: a damaged aso.json is named, nothing is asked
    };
    // Only aso.json's trimmed description is used, and the array form counts too. A missing file
    // gives an empty concept, and a damaged file stops the command before any request. A caller's
    // own concept wins.
    const std::string aso = R"({"title":"T","subtitle":"S","description":" Counts steps. ","promotional":"P",)"
                            R"("keywords":"k"})";
    const Case cases[] = {
        {"  ", aso, "Counts steps."},
        {"", R"(["T","S","From the array form","P","k"])", "From the array form"},
        {"\t", std::nullopt, ""},
        {" ", R"({"title":"T","description":"No keywords","promotional":"P"})", std::nullopt},
        {" ", R"({"description":"D","promotional":"P","keywords":"k","description":"twice"})", std::nullopt},
        {"Own words", aso, "Own words"},
    };
    for (const auto& c : cases) {
        answer({text_answer(kit_text)});
        auto id = project();
        if (c.aso_file)
            write_file(dir(id) / "aso.json", *c.aso_file);
        auto made = run("generate_brand", {{"projectId", id}, {"concept", c.concept_arg}});
        if (!c.sent_concept) {
            ASSERT_FALSE(made);
            EXPECT_TRUE(made.error().starts_with("Couldn't read aso.json: ")) << made.error();
            EXPECT_TRUE(bodies().empty());
            continue;
        }
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(bodies().size(), 1u);
        EXPECT_EQ(bodies()[0]["prompt"], brand::brand_prompt("My App!", *c.sent_concept)) << c.concept_arg;
    }
}

TEST_F(BrandAi, AnAnswerWithNothingUsableLeavesTheStoredKit)
{
    // These are fenced or prefixed text, a wrapping array, a number, an empty text, a kit that is
    // all blank once trimmed, 1 MiB of x, and bodies without a text string.
    const json unusable[] = {
        text_answer("```json\n" + std::string(kit_text) + "\n```"),
        text_answer("Here is your kit: " + std::string(kit_text)),
        text_answer("[" + std::string(kit_text) + "]"),
        text_answer("42"),
        text_answer(""),
        text_answer(R"({"palette": [""], "bio": "  ", "handle": " @@ "})"),
        text_answer(std::string(1 << 20, 'x')),
        {{"json", {{"image", "AAAA"}}}},
        {{"json", {{"text", 7}}}},
        {{"json", json::array({{{"text", kit_text}}})}},
        {{"json", 5}},
    };
    for (const auto& body : unusable) {
        answer({body});
        auto id = project();
        // A non-kit brand.json must survive byte for byte.
        write_file(dir(id) / "brand.json", "{\"kept\": \"byte for byte\" }");
        const auto before = stored(id);
        auto kit = run("generate_brand", {{"projectId", id}, {"concept", "x"}});
        ASSERT_FALSE(kit) << body.dump().substr(0, 200);
        EXPECT_EQ(kit.error(), try_again);
        EXPECT_EQ(stored(id), before);
    }
}

TEST_F(BrandAi, FailedRequestsAnswerTheClientsMessageAndLeaveTheKit)
{
    struct Case {
        json answer;
        std::string message_start;
    };
    // Status 500 quotes the raw body, while the base64 body gives a fixed phrase. A dropped
    // connection and a non-JSON body give messages that begin with a fixed prefix.
    const Case cases[] = {
        {{{"status", 500}, {"raw", "oops"}}, "Generation failed (500): oops"},
        {{{"status", 502}, {"base64", "/w7/"}}, "Generation failed (502): the service could not be reached"},
        {{{"drop", true}}, "Couldn't reach the server: "},
        {{{"raw", "not json"}}, "Failed to read JSON: "},
    };
    for (const auto& c : cases) {
        answer({c.answer});
        auto id = project();
        ASSERT_TRUE(run("set_brand", {{"projectId", id}, {"brand", brand::to_json(brand::parse_brand(kit_text))}}));
        const auto before = stored(id);
        auto kit = run("generate_brand", {{"projectId", id}, {"concept", ""}});
        ASSERT_FALSE(kit);
        // The status messages are whole; the others end in the reader's or
        // the transport's own words.
        if (c.message_start.starts_with("Generation")) {
            EXPECT_EQ(kit.error(), c.message_start);
        } else {
            EXPECT_TRUE(kit.error().starts_with(c.message_start)) << kit.error();
        }
        // The token must be absent from every error here, and afterwards from every event and
        // stored file.
        EXPECT_EQ(kit.error().find(testing_support::seeded_access), std::string::npos);
        EXPECT_EQ(stored(id), before);
    }
    EXPECT_FALSE(token_leaked());
}

TEST_F(BrandAi, ALongAnswerIsKeptWhole)
{
    const std::string bio(1 << 20, 'b');
    // An answer with only a bio and a palette is usable, and the 1 MiB bio is stored without being
    // cut.
    answer({text_answer(json{{"bio", bio}, {"palette", json::array({"#000"})}}.dump())});
    auto id = project();
    auto kit = run("generate_brand", {{"projectId", id}, {"concept", ""}});
    ASSERT_TRUE(kit) << kit.error();
    EXPECT_EQ((*kit)["bio"], bio);
    EXPECT_EQ(brand::load_brand(project::store(m_app.app()).value(), id).value().bio, bio);
}

TEST_F(BrandAi, NothingIsSentForABadIdAMissingProjectOrWhenSignedOut)
{
    // serve() without sign_in leaves the user signed out.
    serve();
    auto id = project();
    // The id check comes before the sign-in check, so a bad id gets the id message even while
    // signed out.
    for (const std::string bad : {"../x", "a/b", ""})
        EXPECT_EQ(run("generate_brand", {{"projectId", bad}, {"concept", "c"}}).error(),
                  "Invalid project id: use only lower-case letters, digits and hyphens.");
    EXPECT_FALSE(run("generate_brand", {{"projectId", "no-such-project"}, {"concept", "c"}}));
    EXPECT_EQ(run("generate_brand", {{"projectId", id}, {"concept", "c"}}).error(),
              "Please sign in to use AI generation.");
    // None of these calls reached the AI function, and no kit was written.
    EXPECT_TRUE(ai_requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir(id) / "brand.json"));
}
