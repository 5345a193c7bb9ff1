/*
 * Drives the brand and posts commands through the test environment, checking what set_brand stores
 * and get_brand answers. Bad arguments and bad project ids must fail before any file is touched.
 * Each test builds a fresh Env and project, then compares the answers with the bytes of
 * brand.json.
 */
#include "marketing/brand.h"

#include "marketing_env.h"

#include <gtest/gtest.h>

#include <limits>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// This is a complete kit with every field set, and its handle must be stored exactly as given.
json kit_json()
{
    return json::parse(R"({"palette":["#112233"],"headingFont":"Inter","bodyFont":"Lora","voice":"Calm.",)"
                       R"("tagline":"Go","handle":"@Go App","profileName":"Go","bio":"Walk."})");
}

} // namespace

TEST(BrandCommands, SetStoresTheKitAsReceivedAndGetAnswersIt)
{
    Env env;
    auto id = env.project();
    // Before any set_brand, get_brand answers the default kit rather than an error.
    EXPECT_EQ(env.call("get_brand", {{"projectId", id}}).value(), brand::to_json(brand::BrandKit{}));
    // A successful set answers null.
    ASSERT_EQ(env.call("set_brand", {{"projectId", id}, {"brand", kit_json()}}).value(), nullptr);
    auto answer = env.call("get_brand", {{"projectId", id}});
    // The handle keeps its at sign, capitals and space; the answer is the file.
    EXPECT_EQ(answer.value().dump(), kit_json().dump());
    EXPECT_EQ(read_file(env.app().data_dir / "projects" / id / "brand.json"), kit_json().dump());
}

TEST(BrandCommands, ArgumentsAndIdsAreRefusedBeforeAnythingIsWritten)
{
    Env env;
    auto id = env.project();
    ASSERT_TRUE(env.call("set_brand", {{"projectId", id}, {"brand", kit_json()}}));
    const auto file = env.app().data_dir / "projects" / id / "brand.json";
    const auto before = read_file(file);

    auto without_bio = kit_json();
    without_bio.erase("bio");
    // An argument error names the argument and the command, then gives the decoder's text.
    EXPECT_EQ(env.call("set_brand", {{"projectId", id}, {"brand", without_bio}}).error(),
              "invalid args `brand` for command `set_brand`: missing field `bio`");
    EXPECT_EQ(env.call("set_brand", {{"projectId", id}, {"brand", json::array()}}).error(),
              "invalid args `brand` for command `set_brand`: invalid type: sequence, expected a map");

    // A parent step, a slash or an empty id is refused with bad_id by every command that takes a
    // project id.
    for (const std::string bad : {"../x", "a/b", ""}) {
        EXPECT_EQ(env.call("set_brand", {{"projectId", bad}, {"brand", kit_json()}}).error(), bad_id) << bad;
        EXPECT_EQ(env.call("get_brand", {{"projectId", bad}}).error(), bad_id) << bad;
        EXPECT_EQ(env.call("get_posts", {{"projectId", bad}}).error(), bad_id) << bad;
        EXPECT_EQ(env.call("get_post_images", {{"projectId", bad}}).error(), bad_id) << bad;
    }
    // If "../x" had been used, it would reach projects/x, so the folder's absence shows the id was
    // refused first.
    EXPECT_FALSE(std::filesystem::exists(env.app().data_dir / "projects" / "x"));
    EXPECT_EQ(read_file(file), before);
}

TEST(BrandCommands, SetForAMissingProjectFailsWithTheFileSystemsText)
{
    Env env;
    env.project();
    auto answer = env.call("set_brand", {{"projectId", "no-such-project"}, {"brand", kit_json()}});
    ASSERT_FALSE(answer);
    // The error carries the operating system's text, and no folder is created to make the write
    // work.
    EXPECT_NE(answer.error().find("No such file or directory"), std::string::npos) << answer.error();
    EXPECT_FALSE(std::filesystem::exists(env.app().data_dir / "projects" / "no-such-project"));
    // Reading the missing project still answers the default kit.
    EXPECT_EQ(env.call("get_brand", {{"projectId", "no-such-project"}}).value(), brand::to_json(brand::BrandKit{}));
}

TEST(PostsCommands, CountAndIndexOutsideTheirTypeAreArgumentErrors)
{
    Env env;
    auto id = env.project();
    // 4294967296 is one more than the largest u32. Together with -1, 2.5 and "6", the cases cover
    // overflow, sign, fraction and type.
    const uint64_t too_big = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;
    for (const json& count : {json(too_big), json(-1), json(2.5), json("6")}) {
        auto answer = env.call("generate_posts", {{"projectId", id}, {"count", count}});
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("invalid args `count` for command `generate_posts`: ")) << count;
    }
    auto answer =
        env.call("generate_post_image", {{"projectId", id}, {"index", too_big}, {"headline", "h"}, {"screenshot", ""}});
    // The error quotes the bad integer and the expected type in full.
    EXPECT_EQ(answer.error(),
              "invalid args `index` for command `generate_post_image`: invalid value: integer `4294967296`, expected "
              "u32");
}
