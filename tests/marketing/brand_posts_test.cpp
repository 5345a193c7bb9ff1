/*
 * Tests the brand_posts helpers directly, without the AI service: the posts prompt text, count
 * clamping, lenient parsing of a reply into posts, and the strict file format of posts.json. They
 * also cover how the image prompt and reference come from a screenshot, and which files
 * get_post_images answers and within what size. The prompt texts are kept as fixed pieces so each
 * case can join the expected text from its parts. parse_posts drops bad elements, while load_posts
 * fails the whole file, and several tests check that difference.
 */
#include "marketing/brand_posts.h"

#include "large_files.h"
#include "marketing_env.h"
#include "platform/answer_budget.h"
#include "platform/base64.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

using Posts = std::vector<brand::LaunchPost>;

// This is the prompt tail for a count of 6. The count-1 case writes out its whole text, because
// the number also appears inside this sentence.
const std::string posts_request =
    " Return ONLY a JSON array of exactly 6 objects, each with keys: \"headline\" (a punchy on-image headline, max 6 "
    "words, no hashtags) and \"caption\" (the post caption, 1-2 sentences, friendly, may use 1-2 emojis and 2-3 "
    "hashtags). Output JSON only, no code fences.";

// The image prompt is expected as image_head + name + image_middle + headline + image_scene_lead +
// scene + image_tail.
const std::string image_head = "Design a premium, high-end social media marketing image for an iOS app called \"";
const std::string image_middle =
    "\", vertical 4:5 aspect ratio. Compose a realistic modern iPhone on one side with soft studio lighting, "
    "realistic shadows and subtle reflections, and the bold headline \"";
const std::string image_scene_lead = "\" in large modern sans-serif typography on the other side. ";
const std::string image_tail =
    " Use a clean, minimal background that complements the app's own color scheme. Style: sleek, professional, "
    "Apple-keynote aesthetic, generous negative space, photographic quality. Do NOT include any color swatches, "
    "palette strips, hex codes, captions, logos, or any text other than the headline. No watermarks.";
// sleek_scene is expected when there is no reference image, and shot_scene whenever there is one,
// even an empty one.
const std::string sleek_scene = "Show a sleek, modern iOS app interface on the iPhone's screen.";
const std::string shot_scene = "Show the provided app screenshot displayed on the iPhone's screen, exactly as given.";

} // namespace

// An empty or whitespace-only idea adds nothing. A real idea is trimmed and followed by a period,
// so "  A pedometer.\n" becomes "A pedometer.." with no removal of the doubled period. Voice and
// tagline follow the idea, and the bio is never read.
TEST(PostsPrompt, ByteForByte)
{
    const std::string head = "You are a social media manager. Write 6 launch posts for an iOS app called \"";
    brand::BrandKit tagline_only;
    tagline_only.tagline = "Count every step";
    brand::BrandKit voice_and_tagline;
    voice_and_tagline.voice = " Warm, direct "; // as stored, not trimmed again
    voice_and_tagline.tagline = "Go";
    voice_and_tagline.bio = "not read";
    struct Case {
        brand::BrandKit kit;
        std::string idea, expected;
    };
    const Case cases[] = {
        {{}, "", head + "My App!\"." + posts_request},
        {{}, " \n\t", head + "My App!\"." + posts_request},
        {tagline_only, "", head + "My App!\". Tagline: Count every step." + posts_request},
        {voice_and_tagline, "  A pedometer.\n",
         head + "My App!\". The app: A pedometer.. Brand voice:  Warm, direct . Tagline: Go." + posts_request},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brand::posts_prompt("My App!", c.kit, c.idea, 6), c.expected) << c.idea;

    // The name is not trimmed. The count appears twice, in "Write 1" and in "exactly 1".
    EXPECT_EQ(brand::posts_prompt(" A ", {}, "", 1),
              "You are a social media manager. Write 1 launch posts for an iOS app called \" A \". Return ONLY a JSON "
              "array of exactly 1 objects, each with keys: \"headline\" (a punchy on-image headline, max 6 words, no "
              "hashtags) and \"caption\" (the post caption, 1-2 sentences, friendly, may use 1-2 emojis and 2-3 "
              "hashtags). Output JSON only, no code fences.");
}

// The count is clamped to 1 through 8. The largest uint32_t still gives 8, with no wrap-around.
TEST(PostsCount, IsClampedToOneThroughEight)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 1}, {1, 1}, {6, 6}, {8, 8}, {9, 8}, {20, 8}, {std::numeric_limits<uint32_t>::max(), 8}};
    for (auto [asked, sent] : cases)
        EXPECT_EQ(brand::clamp_count(asked), sent) << asked;
}

// An element is kept only when it is an object and, after trimming, its headline or its caption is
// a non-empty string. A missing or non-string key reads as "", and extra keys are dropped. Of the
// eight elements here, three survive.
TEST(ParsePosts, KeepsElementsWithSomethingToSay)
{
    auto posts = brand::parse_posts(R"(
        [{"headline": " Walk more ", "caption": " Every step counts. #walk ", "extra": 1},
         {"caption": "Only a caption"},
         {"headline": "  ", "caption": ""},
         {"headline": 5, "caption": null},
         {},
         "a string",
         7,
         {"headline": "Only a headline"}]
    )");
    EXPECT_EQ(posts,
              (Posts{{"Walk more", "Every step counts. #walk"}, {"", "Only a caption"}, {"Only a headline", ""}}));

    // The count asked for is not enforced.
    json seven = json::array();
    for (int i = 0; i < 7; ++i)
        seven.push_back({{"headline", "h" + std::to_string(i)}, {"caption", "c"}});
    EXPECT_EQ(brand::parse_posts(seven.dump()).size(), 7u);
}

// Only text that is one JSON array, with at most white space around it, is read. Fences, leading
// or trailing prose, an object, a number, an empty array and empty text all give no posts.
TEST(ParsePosts, AnythingButOneArrayGivesNone)
{
    const std::string array = R"([{"headline": "Hi", "caption": "There"}])";
    for (const std::string& text : {"```json\n" + array + "\n```", "Posts: " + array, array + "\nEnjoy!",
                                    std::string(R"({"headline": "Hi", "caption": "There"})"), std::string("3"),
                                    std::string("[]"), std::string("")})
        EXPECT_EQ(brand::parse_posts(text), Posts{}) << text;
    EXPECT_EQ(brand::parse_posts("\n " + array + " \n").size(), 1u);
}

// Saving writes compact JSON with headline before caption and escapes quotes and newlines; an
// empty list saves as "[]". Loading accepts the keys in any order and ignores extra keys. It fails
// the whole file, with an error naming it, on any element that is not a complete pair of strings,
// on a non-array, on trailing data or on text that is not JSON.
TEST(PostsFile, IsCompactInFieldOrderAndReadsWholeOrFailsNamingTheFile)
{
    Env env;
    auto id = env.project();
    auto store = project::store(env.app()).value();
    const auto file = store.root / id / "posts.json";
    const Posts two{{"Hi \"you\"", "A\nB"}, {"", "c"}};
    ASSERT_TRUE(brand::save_posts(store, id, two));
    EXPECT_EQ(read_file(file), R"([{"headline":"Hi \"you\"","caption":"A\nB"},{"headline":"","caption":"c"}])");
    EXPECT_EQ(brand::load_posts(store, id), two);
    ASSERT_TRUE(brand::save_posts(store, id, {}));
    EXPECT_EQ(read_file(file), "[]");

    struct Case {
        std::string file;
        Posts expected;
    };
    const Case cases[] = {
        {R"( [{"caption":"c","headline":"h","x":1}] )", {{"h", "c"}}},
        {R"([{"headline":"h","caption":"c"},{"headline":"h2"}])", {}},
        {R"([{"headline":"h","caption":"c"},"s"])", {}},
        {R"([{"headline":"h","caption":5}])", {}},
        {R"({"headline":"h","caption":"c"})", {}},
        {R"([{"headline":"h","caption":"c"}] [])", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        write_file(file, c.file);
        auto got = brand::load_posts(store, id);
        if (c.expected.empty()) {
            ASSERT_FALSE(got) << c.file;
            EXPECT_TRUE(got.error().starts_with("Couldn't read " + file.filename().string())) << got.error();
        } else {
            EXPECT_EQ(got, c.expected) << c.file;
        }
    }
    // A missing file is not an error: loading then gives no posts.
    std::filesystem::remove(file);
    EXPECT_EQ(brand::load_posts(store, id), Posts{});
    // Saving into a project folder that does not exist fails, and the folder is not created.
    EXPECT_FALSE(brand::save_posts(store, "gone", two));
    EXPECT_FALSE(std::filesystem::exists(store.root / "gone"));
}

// The screenshot is trimmed first. Empty or white space gives no reference. Otherwise the
// reference is whatever follows the first ";base64,", or the whole trimmed text if there is no
// such marker. A marker with nothing after it still gives a reference, an empty one, and so the
// screenshot scene. The headline is passed on untouched.
TEST(PostImagePrompt, SceneAndReferenceFollowTheScreenshot)
{
    struct Case {
        std::string screenshot;
        std::optional<std::string> reference;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {"data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="},
        {"  data:image/png;base64,iVBORw0KGgo=\n", "iVBORw0KGgo="},
        {"iVBORw0KGgo=", "iVBORw0KGgo="},
        {"data:image/png;base64,", ""},
        {"a;base64,b;base64,c", "b;base64,c"},
    };
    for (const auto& c : cases) {
        auto request = brand::image_request("My App!", " Walk  more ", c.screenshot);
        EXPECT_EQ(request.reference, c.reference) << c.screenshot;
        const auto& scene = c.reference ? shot_scene : sleek_scene;
        EXPECT_EQ(request.prompt,
                  image_head + "My App!" + image_middle + " Walk  more " + image_scene_lead + scene + image_tail)
            << c.screenshot;
    }
}

TEST(PostImagePrompt, WholeTextWithAScreenshot)
{
    EXPECT_EQ(
        brand::image_request("Stepper", "Walk more", "data:image/png;base64,AAAA").prompt,
        "Design a premium, high-end social media marketing image for an iOS app called \"Stepper\", vertical 4:5 "
        "aspect ratio. Compose a realistic modern iPhone on one side with soft studio lighting, realistic shadows and "
        "subtle reflections, and the bold headline \"Walk more\" in large modern sans-serif typography on the other "
        "side. Show the provided app screenshot displayed on the iPhone's screen, exactly as given. Use a clean, "
        "minimal background that complements the app's own color scheme. Style: sleek, professional, Apple-keynote "
        "aesthetic, generous negative space, photographic quality. Do NOT include any color swatches, palette strips, "
        "hex codes, captions, logos, or any text other than the headline. No watermarks.");
}

// Only regular files whose names are valid UTF-8 are answered, keyed by the name without its
// extension and given as base64. The extension itself is not checked, so notes.txt answers as
// "notes". Folders, a symbolic link (even one ending .png), a named pipe, the half-written
// temporary name and a name with an invalid byte are all left out.
TEST(PostImages, AnswersRegularFilesByStem)
{
    Env env;
    auto id = env.project();
    auto dir = env.root() / "outside";
    auto images = env.app().data_dir / "projects" / id / "post-images";
    // Before any image is written the answer is an empty object rather than an error.
    EXPECT_EQ(env.call("get_post_images", {{"projectId", id}}).value(), json::object());

    write_file(images / "0.png", "zero");
    write_file(images / "7.png", "left from a longer feed");
    write_file(images / "notes.txt", "n");
    write_file(images / "sub.d" / "x", "in a folder");
    write_file(dir / "secret.png", "outside the folder");
    std::filesystem::create_symlink(dir / "secret.png", images / "link.png");
    ASSERT_EQ(mkfifo((images / "pipe.png").c_str(), 0600), 0);
    write_file(images / ".3.png.tmp-a1b2c3", "half written");
    write_file(images / "bad\xFF.png", "not a UTF-8 name");

    auto answer = env.call("get_post_images", {{"projectId", id}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer,
              (json{{"0", base64::encode("zero")},
                    {"7", base64::encode("left from a longer feed")},
                    {"notes", base64::encode("n")}}));
}

// Post images are read within an image's size, and one answer carries a
// bounded total of them: a larger file, and those past the total in the
// keys' order, are answered as empty texts.
TEST(PostImages, ReadWithinAnImagesSizeAndATotal)
{
    // Each of 1.png to 5.png is a quarter of the total less 1 KiB. Four of them fit, about the
    // total less 4 KiB, and the fifth would pass it, so 5.png is empty. 0.png is 1 GiB, over the
    // size of one image, and 6.png still fits after the skipped 5.png.
    Env env;
    auto id = env.project();
    auto images = env.app().data_dir / "projects" / id / "post-images";
    const off_t large = off_t(answer_budget::gathered_limit / 4 - 1024);
    large_files::sparse_file(images / "0.png", off_t(1) << 30, "huge");
    for (const char* name : {"1.png", "2.png", "3.png", "4.png", "5.png"})
        large_files::sparse_file(images / name, large, "large");
    write_file(images / "6.png", "small");

    auto answer = env.call("get_post_images", {{"projectId", id}});
    ASSERT_TRUE(answer) << answer.error();
    const std::string carried = base64::encode(large_files::sparse_bytes(large, "large"));
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing these large answers in
    // full.
    EXPECT_TRUE(*answer
                == (json{{"0", ""},
                         {"1", carried},
                         {"2", carried},
                         {"3", carried},
                         {"4", carried},
                         {"5", ""},
                         {"6", base64::encode("small")}}));
}
