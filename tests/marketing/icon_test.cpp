#include "marketing/app_icon.h"

#include "core/icon_set.h"
#include "marketing_env.h"
#include "platform/base64.h"

#include <gtest/gtest.h>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

std::filesystem::path icon_dir(const Env& env, const std::string& id)
{
    // The icon set folder comes from icon_set::dir applied to the project's workspace, matching
    // where the commands write.
    return icon_set::dir(env.workspace(id));
}

Result<json> set_icon(Env& env, const std::string& id, const std::string& data)
{
    return env.call("set_app_icon", {{"projectId", id}, {"data", data}});
}

} // namespace

TEST(IconPrompt, StyleIsTrimmedAndBlankAddsNothing)
{
    // The app name is kept exactly as given, spaces included; only the style argument is trimmed.
    const std::string fixed = "Design a polished, modern iOS app icon for an app called \" Run Log \". A single bold "
                              "central symbol, flat vibrant style, strong contrast, perfectly centered, full-bleed "
                              "square with an opaque background. No transparency, no rounded corners, no text or "
                              "letters.";
    struct Case {
        const char* style;
        std::string want;
    };
    // A blank style adds nothing, and U+3000 counts as blank, so trimming handles Unicode white
    // space. "  neon, retro \n" is trimmed to "neon, retro" and appended as " Style direction:
    // neon, retro.".
    for (const auto& c : std::vector<Case>{
             {"", fixed},
             {" \t\n\u3000", fixed},
             {"  neon, retro \n", fixed + " Style direction: neon, retro."},
         })
        EXPECT_EQ(app_icon::icon_prompt(" Run Log ", c.style), c.want) << c.style;
}

TEST(GeneratedImage, ReadsOnlyAUsableImage)
{
    const std::string png = marketing_test::png(8, 8);
    struct Case {
        json answer;
        std::optional<std::string> error;
    };
    const std::string none = "No image was returned — try again.";
    // A missing key, null, a number and white space all give the same "No image" message. A bad
    // character gives the decoder's message with its offset, here '$' at 3. Encoded data with a
    // trailing newline still decodes to the original bytes.
    for (const auto& c : std::vector<Case>{
             {json::object(), none},
             {{{"image", nullptr}}, none},
             {{{"image", 42}}, none},
             {{{"image", " \n"}}, none},
             {{{"image", "abc$"}}, "Couldn't read the generated image: invalid character '$' at offset 3"},
             {{{"image", base64::encode(png) + "\n"}}, std::nullopt},
         }) {
        auto image = app_icon::generated_image(c.answer);
        if (c.error)
            EXPECT_EQ(image.error(), *c.error) << c.answer.dump();
        else
            EXPECT_EQ(image.value(), png);
    }
}

TEST(AppIcon, IsSquaredAndResampledTo1024)
{
    struct Case {
        const char* format;
        uint32_t width, height;
    };
    // The sizes cover a wide image, squares smaller than, equal to and larger than 1024, a 1 by 1
    // image that must be scaled up, and a JPEG.
    for (const auto& c : std::vector<Case>{
             {"PNG", 1536, 1024},
             {"PNG", 512, 512},
             {"PNG", 2048, 2048},
             {"PNG", 1, 1},
             {"PNG", 4000, 4000},
             {"JPEG", 1536, 1024},
         }) {
        Env env;
        auto id = env.project();
        ASSERT_TRUE(set_icon(env, id, base64::encode(marketing_test::image(c.format, c.width, c.height))));

        // The stored name is AppIcon.png whatever the format, as the JPEG case shows.
        auto stored = read_file(icon_dir(env, id) / "AppIcon.png");
        auto image = marketing_test::decode(stored);
        ASSERT_TRUE(image) << c.width;
        // Nothing converts the format: a JPEG is stored as a JPEG.
        EXPECT_EQ(image->format, c.format);
        EXPECT_EQ(image->width, 1024u) << c.width << "x" << c.height;
        EXPECT_EQ(image->height, 1024u) << c.width << "x" << c.height;
        EXPECT_EQ(read_file(icon_dir(env, id) / "Contents.json"), icon_set::contents_json);
        EXPECT_EQ(env.call("get_app_icon", {{"projectId", id}}).value(), base64::encode(stored));

        // Measured, cropped to the shorter side, resampled; all on a private
        // copy, never on a path into the workspace.
        auto calls = env.calls("sips");
        // There are exactly three sips calls. The first reads pixelWidth from the copy whose path
        // is argument 4. The second crops with -c to the shorter side (1536 by 1024 gives "-c 1024
        // 1024"). The third resamples with -z to 1024 by 1024.
        ASSERT_EQ(calls.size(), 3u);
        auto side = std::to_string(std::min(c.width, c.height));
        EXPECT_EQ(calls[0][1], "pixelWidth");
        EXPECT_EQ(calls[1], json({"-c", side, side, calls[0][4]}));
        EXPECT_EQ(calls[2], json({"-z", "1024", "1024", calls[0][4]}));
        EXPECT_TRUE(calls[0][4].get<std::string>().starts_with(env.tmp().string()));
        // The temporary copy is removed afterwards, leaving env.tmp() empty.
        EXPECT_TRUE(std::filesystem::is_empty(env.tmp()));
    }
}

TEST(AppIcon, WithoutSipsIsStoredAsItCame)
{
    const auto png = marketing_test::png(300, 200);
    for (bool failing : {false, true}) {
        Env env(failing ? Env::Tools::StandIns : Env::Tools::None);
        if (failing)
            env.sips_scenario({{"rules", json::array({{{"match", json::array()}, {"exit", 1}}})}});
        auto id = env.project();
        ASSERT_TRUE(set_icon(env, id, "  " + base64::encode(png) + "\n"));
        EXPECT_EQ(read_file(icon_dir(env, id) / "AppIcon.png"), png);
        EXPECT_EQ(read_file(icon_dir(env, id) / "Contents.json"), icon_set::contents_json);
    }
}

TEST(AppIcon, BadDataTouchesNothing)
{
    Env env;
    auto id = env.project();
    const auto first = marketing_test::png(64, 64);
    ASSERT_TRUE(set_icon(env, id, base64::encode(first)));
    const auto kept = read_file(icon_dir(env, id) / "AppIcon.png");
    const auto good = base64::encode(first);
    struct Case {
        std::string data;
        std::string error;
    };
    // Whitespace-only data counts as empty. An inner space or a data-URL prefix is rejected at its
    // offset, not stripped. A dropped final character fails the multiple-of-4 check. After each
    // refusal the icon from the first set is still stored.
    for (const auto& c : std::vector<Case>{
             {"", "Couldn't read the image: the image is empty"},
             {" \n ", "Couldn't read the image: the image is empty"},
             {good.substr(0, 8) + " " + good.substr(8), "Couldn't read the image: invalid character ' ' at offset 8"},
             {"data:image/png;base64," + good, "Couldn't read the image: invalid character ':' at offset 4"},
             {good.substr(0, good.size() - 1),
              "Couldn't read the image: invalid length " + std::to_string(good.size() - 1) + " (not a multiple of 4)"},
         }) {
        EXPECT_EQ(set_icon(env, id, c.data).error(), c.error);
        EXPECT_EQ(read_file(icon_dir(env, id) / "AppIcon.png"), kept);
    }
}

TEST(AppIcon, PlantedLinksAreReplacedOrRefusedAndTheirTargetsUntouched)
{
    Env env;
    auto id = env.project();
    auto dir = icon_dir(env, id);
    auto outside = env.root() / "outside";
    write_file(outside / "AppIcon.png", "theirs");
    write_file(outside / "Contents.json", "theirs");
    std::filesystem::create_directories(dir);
    // The template's Contents.json has to go before a link can be created at that name.
    std::filesystem::remove(dir / "Contents.json"); // the template's
    std::filesystem::create_symlink(outside / "AppIcon.png", dir / "AppIcon.png");
    std::filesystem::create_symlink(outside / "Contents.json", dir / "Contents.json");

    // A link at the icon is not read back.
    EXPECT_EQ(env.call("get_app_icon", {{"projectId", id}}).value(), "");

    const auto png = marketing_test::png(1024, 1024);
    // Setting the icon replaces both links with regular files, and the files they pointed to keep
    // "theirs".
    ASSERT_TRUE(set_icon(env, id, base64::encode(png)));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "AppIcon.png"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "Contents.json"));
    EXPECT_EQ(read_file(outside / "AppIcon.png"), "theirs");
    EXPECT_EQ(read_file(outside / "Contents.json"), "theirs");

    // An icon set that is a link pointing out is refused whole.
    std::filesystem::remove_all(dir);
    std::filesystem::create_symlink(outside, dir);
    // A refused set still leaves the outside file untouched, and reading back answers "" instead
    // of following the link.
    EXPECT_FALSE(set_icon(env, id, base64::encode(png)));
    EXPECT_EQ(read_file(outside / "AppIcon.png"), "theirs");
    EXPECT_EQ(env.call("get_app_icon", {{"projectId", id}}).value(), "");
}

TEST(AppIcon, ReadBackWithoutAnIconIsEmpty)
{
    Env env;
    auto id = env.project();
    // No icon reads back as "", not as an error.
    EXPECT_EQ(env.call("get_app_icon", {{"projectId", id}}).value(), "");
    // Ids like "../x" and "Bad Id" are refused by both reading and setting.
    EXPECT_FALSE(env.call("get_app_icon", {{"projectId", "../x"}}));
    EXPECT_FALSE(set_icon(env, "Bad Id", base64::encode(marketing_test::png(4, 4))));
}

TEST(GenerateIcon, StoresTheImageSquaredAndAnswersItAsSent)
{
    Env env;
    const std::string sent = base64::encode(marketing_test::png(1536, 1024)) + "\n";
    env.serve_ai({{"ai:icon", json::array({{{"json", {{"image", sent}}}}})}});
    auto id = env.project("Run Log");

    // The command answers the string exactly as sent, newline included, while the stored copy is
    // squared to 1024. The request body carries icon_prompt with the prompt trimmed from " neon "
    // to "neon".
    EXPECT_EQ(env.call("generate_icon", {{"projectId", id}, {"prompt", " neon "}}).value(), sent);
    auto stored = marketing_test::decode(read_file(icon_dir(env, id) / "AppIcon.png"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 1024u);
    EXPECT_EQ(stored->height, 1024u);
    EXPECT_EQ(read_file(icon_dir(env, id) / "Contents.json"), icon_set::contents_json);
    auto requests = env.ai_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"],
              json({{"kind", "icon"}, {"prompt", app_icon::icon_prompt("Run Log", "neon")}}).dump());
}

TEST(GenerateIcon, WithoutAUsableImageThePreviousIconStays)
{
    const std::string none = "No image was returned \u2014 try again.";
    struct Case {
        json script;
        bool signed_in;
        std::string error;
    };
    auto answering = [](json answer) { return json{{"ai:icon", json::array({std::move(answer)})}}; };
    // Each case is an unusable answer, a 500 (reported as "Generation failed (500): " plus the raw
    // body), or a signed-out user. In every case the 64 by 64 icon written beforehand stays as it
    // was.
    const Case cases[] = {
        {answering({{"json", json::object()}}), true, none},
        {answering({{"json", {{"image", nullptr}}}}), true, none},
        {answering({{"json", {{"image", 7}}}}), true, none},
        {answering({{"json", {{"image", " \n"}}}}), true, none},
        {answering({{"json", {{"image", "abc$"}}}}), true,
         "Couldn't read the generated image: invalid character '$' at offset 3"},
        {answering({{"status", 500}, {"raw", "oops"}}), true, "Generation failed (500): oops"},
        {json::object(), false, "Please sign in to use AI generation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Env env;
        env.serve_ai(c.script, c.signed_in);
        auto id = env.project();
        const auto kept = marketing_test::png(64, 64);
        write_file(icon_dir(env, id) / "AppIcon.png", kept);
        EXPECT_EQ(env.call("generate_icon", {{"projectId", id}, {"prompt", ""}}).error(), c.error);
        EXPECT_EQ(read_file(icon_dir(env, id) / "AppIcon.png"), kept);
    }
}

TEST(GenerateIcon, AnUnknownProjectSendsNothing)
{
    Env env;
    env.serve_ai();
    // An unknown project fails before any AI request, and no workspace is created for it.
    auto answer = env.call("generate_icon", {{"projectId", "no-such"}, {"prompt", ""}});
    ASSERT_FALSE(answer);
    EXPECT_FALSE(std::filesystem::exists(env.workspace("no-such")));
    EXPECT_TRUE(env.ai_requests().empty());
}
