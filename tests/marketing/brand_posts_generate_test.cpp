/*
 * Tests the generate_posts and generate_post_image commands through the BrandAi fixture. Each test
 * scripts the AI replies with answer, makes a project and runs a command, then checks three
 * things: the answer, what is left in the project folder, and the request bodies that were sent.
 * On success the sent body is compared with brand::posts_prompt or brand::image_request built from
 * the same inputs. On failure the test takes stored(id) before the call and expects it unchanged
 * afterwards. It also expects that no error text contains testing_support::seeded_access and that
 * token_leaked stays false.
 */
#include "brand_env.h"
#include "marketing/brand_posts.h"
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace {

using brand_test::BrandAi;
using brand_test::text_answer;
using testing_support::read_file;
using testing_support::write_file;

// Each headline has a space at both ends, so the stored post shows whether trimming happened:
// headline " Post 0 " must come back as "Post 0". The caption has no such padding, and n = 0 gives
// an empty array.
json posts_text(int n)
{
    json posts = json::array();
    for (int i = 0; i < n; ++i)
        posts.push_back(
            {{"headline", " Post " + std::to_string(i) + " "}, {"caption", "Caption #" + std::to_string(i)}});
    return posts;
}

// The headline keeps its outer spaces and its double inner space; the tests expect image_request
// to receive it exactly like that. With the default empty screenshot, the sent body carries no
// image or mimeType fields.
json image_args(const std::string& id, uint32_t index, const std::string& screenshot = "")
{
    return {{"projectId", id}, {"index", index}, {"headline", " Walk  more "}, {"screenshot", screenshot}};
}

} // namespace

// Each case holds the count asked for, the count the prompt must carry (clamped to 1 through 8)
// and the number of posts the scripted reply holds. The reply's own length is kept whatever was
// asked. For example, asking 6 and getting 7 stores 7, and asking 4294967295 sends 8 but keeps the
// 2 that came.
TEST_F(BrandAi, PostsAskForTheClampedCountAndKeepWhatCame)
{
    struct Case {
        uint32_t asked, sent;
        int answered;
    };
    // The first case shows a count of zero being raised to one rather than refused.
    const Case cases[] = {{0, 1, 1}, {20, 8, 8}, {6, 6, 7}, {4294967295u, 8, 2}};
    for (const auto& c : cases) {
        answer({text_answer(posts_text(c.answered).dump())});
        auto id = project();
        auto posts = run("generate_posts", {{"projectId", id}, {"count", c.asked}});
        ASSERT_TRUE(posts) << posts.error();
        ASSERT_EQ(posts->size(), size_t(c.answered));
        // The first post comes back trimmed, with headline before caption whatever order the reply
        // used.
        EXPECT_EQ((*posts)[0].dump(), R"({"headline":"Post 0","caption":"Caption #0"})");
        // posts.json must hold exactly the JSON that was answered, byte for byte.
        EXPECT_EQ(read_file(dir(id) / "posts.json"), posts->dump());
        ASSERT_EQ(bodies().size(), 1u);
        // The prompt is built with an empty kit and an empty description, since this fresh project
        // stores neither a brand nor aso.json.
        EXPECT_EQ(bodies()[0], (json{{"kind", "aso"}, {"prompt", brand::posts_prompt("My App!", {}, "", c.sent)}}))
            << c.asked;
    }
}

// The description is taken from aso.json and the voice and tagline from the kit saved by
// set_brand. The other aso.json fields are not passed to posts_prompt.
TEST_F(BrandAi, PostsPromptCarriesTheStoredDescriptionVoiceAndTagline)
{
    answer({text_answer(posts_text(1).dump())});
    auto id = project();
    write_file(dir(id) / "aso.json",
               R"({"title":"T","subtitle":"S","description":"Counts steps.","promotional":"P","keywords":"k"})");
    brand::BrandKit kit;
    kit.voice = "Warm.";
    kit.tagline = "Go";
    ASSERT_TRUE(run("set_brand", {{"projectId", id}, {"brand", brand::to_json(kit)}}));
    ASSERT_TRUE(run("generate_posts", {{"projectId", id}, {"count", 6}}));
    ASSERT_EQ(bodies().size(), 1u);
    EXPECT_EQ(bodies()[0]["prompt"], brand::posts_prompt("My App!", kit, "Counts steps.", 6));
}

// Every reply here must fail and leave posts.json and the post images as they were. Fenced JSON,
// an empty array, an array with no usable element, an object, a number and a reply of 1,048,576
// open brackets all give the no-posts message. So does a reply given under "json" rather than as
// text, even when it is a valid array. A 500 quotes its raw body. The 502 gets a fixed message
// instead of its body, and a dropped connection gets the reach-the-server prefix.
TEST_F(BrandAi, PostsWithNothingUsableOrAFailedRequestLeaveThePosts)
{
    const std::string no_posts = "The AI service sent back no usable posts — try again.";
    struct Case {
        json answer;
        std::string message_start;
    };
    const Case cases[] = {
        {text_answer("```json\n" + posts_text(2).dump() + "\n```"), no_posts},
        {text_answer("[]"), no_posts},
        {text_answer(R"([{"headline": " ", "caption": ""}, "text", 3])"), no_posts},
        {text_answer(R"({"headline": "H", "caption": "C"})"), no_posts},
        {text_answer("12"), no_posts},
        {text_answer(std::string(1 << 20, '[')), no_posts},
        {{{"json", json::object()}}, no_posts},
        {{{"json", posts_text(2)}}, no_posts},
        {{{"status", 500}, {"raw", "oops"}}, "Generation failed (500): oops"},
        {{{"status", 502}, {"base64", "/w7/"}}, "Generation failed (502): the service could not be reached"},
        {{{"drop", true}}, "Couldn't reach the server: "},
    };
    for (const auto& c : cases) {
        answer({c.answer});
        auto id = project();
        // An existing post and image are written first, so an unchanged stored(id) shows that a
        // failure overwrote nothing.
        write_file(dir(id) / "posts.json", R"([{"headline":"Kept","caption":"as it was"}])");
        write_file(dir(id) / "post-images" / "0.png", "old image");
        const auto before = stored(id);
        auto posts = run("generate_posts", {{"projectId", id}, {"count", 6}});
        // The diagnostic is cut to 200 characters because one reply is a megabyte long.
        ASSERT_FALSE(posts) << c.answer.dump().substr(0, 200);
        EXPECT_TRUE(posts.error().starts_with(c.message_start)) << posts.error();
        EXPECT_EQ(posts.error().find(testing_support::seeded_access), std::string::npos);
        EXPECT_EQ(stored(id), before);
    }
    // This is checked once after all the cases, so no failure path of any kind may leak the token.
    EXPECT_FALSE(token_leaked());
}

// The first reply fills index 3, replacing the earlier file. The answer is the base64 text as
// sent, while the file holds the decoded bytes. The second call adds a padded data-URL screenshot.
// get_post_images then answers both images keyed by index as text.
TEST_F(BrandAi, PostImageIsStoredUnderItsIndexAndAnsweredAsSent)
{
    const std::string png = base64::encode("\x89PNG fake image bytes");
    answer({{{"json", {{"image", png}}}}, {{"json", {{"image", base64::encode("second")}}}}}, "image");
    auto id = project("Stepper");
    // An earlier 3.png exists so the test shows it is replaced, not kept.
    write_file(dir(id) / "post-images" / "3.png", "earlier");

    auto image = run("generate_post_image", image_args(id, 3));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, png);
    EXPECT_EQ(read_file(dir(id) / "post-images" / "3.png"), "\x89PNG fake image bytes");

    // The screenshot has spaces around it; the expected body below is built from the trimmed text.
    ASSERT_TRUE(run("generate_post_image", image_args(id, 0, " data:image/png;base64,iVBORw0KGgo= ")));
    EXPECT_EQ(run("get_post_images", {{"projectId", id}}).value(), (json{{"0", base64::encode("second")}, {"3", png}}));

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    auto without = brand::image_request("Stepper", " Walk  more ", "");
    // With no screenshot the body carries only the kind and the prompt.
    EXPECT_EQ(sent[0], (json{{"kind", "image"}, {"prompt", without.prompt}}));
    auto with = brand::image_request("Stepper", " Walk  more ", "data:image/png;base64,iVBORw0KGgo=");
    // With a screenshot, the base64 part after the data-URL marker goes under "image" and the MIME
    // type is sent alongside it.
    EXPECT_EQ(sent[1],
              (json{{"image", "iVBORw0KGgo="}, {"kind", "image"}, {"mimeType", "image/png"}, {"prompt", with.prompt}}));
}

// Each reply must fail with its message and leave the earlier 3.png unchanged. A reply without an
// image field, one whose image is not a string, and an image held inside an array all count as no
// image. An empty string is reported as empty. A leading space or a character outside base64 fails
// decoding, so the image is not trimmed before it is read.
TEST_F(BrandAi, PostImageFailuresEachSaySoAndStoreNothing)
{
    struct Case {
        json answer;
        std::string message;
    };
    const Case cases[] = {
        {{{"json", json::object()}}, "No image was returned — try again."},
        {{{"json", {{"image", 42}}}}, "No image was returned — try again."},
        {{{"json", json::array({{{"image", "QUJD"}}})}}, "No image was returned — try again."},
        {{{"json", {{"image", ""}}}}, "Couldn't read the generated image: the image is empty"},
        {{{"json", {{"image", " QUJD"}}}}, "Couldn't read the generated image: "},
        {{{"json", {{"image", "not base64!"}}}}, "Couldn't read the generated image: "},
        {{{"status", 500}, {"raw", "oops"}}, "Generation failed (500): oops"},
        {{{"drop", true}}, "Couldn't reach the server: "},
    };
    for (const auto& c : cases) {
        answer({c.answer}, "image");
        auto id = project();
        write_file(dir(id) / "post-images" / "3.png", "earlier");
        const auto before = stored(id);
        auto image = run("generate_post_image", image_args(id, 3));
        ASSERT_FALSE(image) << c.answer.dump();
        EXPECT_TRUE(image.error().starts_with(c.message)) << image.error();
        EXPECT_EQ(image.error().find(testing_support::seeded_access), std::string::npos);
        EXPECT_EQ(stored(id), before);
    }
    EXPECT_FALSE(token_leaked());
}

// Two identical replies are scripted because the command runs twice, once against each kind of
// blocked folder.
TEST_F(BrandAi, PostImageThatCannotBeWrittenIsAFailure)
{
    answer({{{"json", {{"image", "QUJD"}}}}, {{"json", {{"image", "QUJD"}}}}}, "image");
    auto id = project();
    // The images' folder is a file, then a link to a folder elsewhere.
    write_file(dir(id) / "post-images", "a file");
    auto image = run("generate_post_image", image_args(id, 1));
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().starts_with("Couldn't save the post image: ")) << image.error();

    // The plain file is replaced by a symbolic link to a real folder. Saving must still fail, and
    // nothing may be written through the link, so elsewhere stays empty.
    std::filesystem::remove(dir(id) / "post-images");
    const auto elsewhere = m_dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, dir(id) / "post-images");
    image = run("generate_post_image", image_args(id, 1));
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().starts_with("Couldn't save the post image: ")) << image.error();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(BrandAi, PostCommandsSendNothingForABadIdOrWhenSignedOut)
{
    serve();
    auto id = project();
    // The empty id is rejected like a path-like one.
    for (const std::string bad : {"../x", "a/b", ""}) {
        EXPECT_EQ(run("generate_posts", {{"projectId", bad}, {"count", 6}}).error(),
                  "Invalid project id: use only lower-case letters, digits and hyphens.");
        EXPECT_EQ(run("generate_post_image", image_args(bad, 0)).error(),
                  "Invalid project id: use only lower-case letters, digits and hyphens.");
    }
    EXPECT_EQ(run("generate_posts", {{"projectId", id}, {"count", 6}}).error(), "Please sign in to use AI generation.");
    EXPECT_EQ(run("generate_post_image", image_args(id, 0)).error(), "Please sign in to use AI generation.");
    EXPECT_TRUE(ai_requests().empty());
    EXPECT_EQ(stored(id).count("posts.json"), 0u);
}

// Three image calls for indices 0, 1 and 2 run together, each with its own scripted reply. All
// three must succeed and all three files must be listed afterwards, so concurrent saves into one
// folder do not lose one another.
TEST_F(BrandAi, PostImagesOfSeveralIndicesAtOnceAreAllStored)
{
    const std::string png = base64::encode("image");
    answer(json::array({{{"json", {{"image", png}}}}, {{"json", {{"image", png}}}}, {{"json", {{"image", png}}}}}),
           "image");
    auto id = project();
    std::vector<std::pair<std::string, json>> calls;
    for (uint32_t index : {0u, 1u, 2u})
        calls.emplace_back("generate_post_image", image_args(id, index));
    for (const auto& image : testing_support::call_at_once(m_app.app(), calls))
        EXPECT_EQ(image.value(), png);
    EXPECT_EQ(run("get_post_images", {{"projectId", id}}).value(), (json{{"0", png}, {"1", png}, {"2", png}}));
}
