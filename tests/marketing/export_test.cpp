/*
 * Covers save_shots, which decodes base64 image records and writes them into a folder under
 * ~/Downloads named from the project, then runs open on that folder. It also covers the startup
 * sweep of temporary files left by an interrupted export. The helpers framed and save build a
 * record and issue the command. Cases check overwriting, stopping at the first faulty record,
 * checks that come before any file work, and refusal of an export folder that is a symlink.
 */
#include "marketing/screenshots.h"

#include "marketing_env.h"
#include "platform/base64.h"
#include "platform/beneath.h"

#include <gtest/gtest.h>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;

namespace {

// Builds one record in object form. The other accepted form is a two-element array of name and
// data.
json framed(const std::string& name, const std::string& bytes)
{
    return {{"name", name}, {"data", base64::encode(bytes)}};
}

Result<json> save(Env& env, const std::string& id, const json& images)
{
    return env.call("save_shots", {{"projectId", id}, {"images", images}});
}

} // namespace

TEST(SaveShots, WritesIntoDownloadsAndOpensTheFolder)
{
    Env env;
    auto id = env.project("My App!");
    // The project named "My App!" yields the folder my-app-screenshots: lowercased, with the space
    // turned into a hyphen and the "!" dropped.
    auto folder = env.home() / "Downloads" / "my-app-screenshots";
    write_file(folder / "older.png", "stays");
    const auto one = marketing_test::png(10, 20);
    const auto two = marketing_test::png(30, 40);
    // The array form of a record is read too.
    auto images = json::array({framed("1.png", one), json::array({"post 2.png", base64::encode(two)})});

    // Saving the same images twice overwrites them and answers the folder path each time. A file
    // not in the request (older.png) is left alone, and open runs once per save, hence two calls.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(save(env, id, images).value(), folder.string());
        EXPECT_EQ(read_file(folder / "1.png"), one);
        EXPECT_EQ(read_file(folder / "post 2.png"), two);
    }
    EXPECT_EQ(read_file(folder / "older.png"), "stays");
    auto opened = env.calls("open");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], json({folder.string()}));
}

TEST(SaveShots, StopsAtTheFirstFaultAndOpensNothing)
{
    const auto png = marketing_test::png(10, 10);
    const auto good = base64::encode(png);
    struct Case {
        const char* what;
        json second;
        std::string error;
    };
    // Each case has a good first record and a faulty second one. The first is already written when
    // the second fails, and open is never run. Decoding is strict: a newline at offset 4 or a
    // length of 6 fails with the decoder's own text after "Bad image data: ".
    for (const auto& c : std::vector<Case>{
             {"a slash in the name", framed("a/b.png", png), "Invalid name."},
             {"a NUL in the name", framed(std::string("x\0.png", 6), png), "Invalid name."},
             {"white space in the data",
              {{"name", "b.png"}, {"data", good.substr(0, 4) + "\n" + good.substr(4)}},
              "Bad image data: invalid character byte 0x0A at offset 4"},
             {"unpadded data",
              {{"name", "b.png"}, {"data", "QUJD" + std::string("QQ")}},
              "Bad image data: invalid length 6 (not a multiple of 4)"},
             {"a folder at the name", framed("dir.png", png), "Is a directory"},
         }) {
        Env env;
        auto id = env.project();
        auto folder = env.home() / "Downloads" / "my-app-screenshots";
        // Creating dir.png as a directory makes writing that name fail with "Is a directory".
        std::filesystem::create_directories(folder / "dir.png");
        auto answer = save(env, id, json::array({framed("first.png", png), c.second}));
        EXPECT_EQ(answer.error(), c.error) << c.what;
        EXPECT_EQ(read_file(folder / "first.png"), png) << c.what;
        EXPECT_TRUE(env.calls("open").empty()) << c.what;
    }
}

TEST(SaveShots, RefusesBeforeAnyWork)
{
    Env env;
    auto id = env.project();
    const auto png = marketing_test::png(10, 10);
    auto downloads = env.home() / "Downloads";
    // Duplicate names are caught before anything is written, and so are an unknown project and
    // malformed records, which the argument parser reports field by field.
    EXPECT_EQ(save(env, id, json::array({framed("a.png", png), framed("a.png", png)})).error(),
              "Two images have the same name: a.png.");
    // An id that names no project: the loader's message comes first.
    EXPECT_EQ(save(env, "no-such", json::array()).error(), project::store(env.app())->load("no-such").error());
    EXPECT_EQ(save(env, id, json::array({{{"name", "a.png"}}})).error(),
              "invalid args `images` for command `save_shots`: missing field `data`");
    EXPECT_EQ(save(env, id, json::array({json::array({"a.png"})})).error(),
              "invalid args `images` for command `save_shots`: invalid length 1, expected struct FramedImage with 2 "
              "elements");
    {
        // With HOME unset, an empty list still fails with "No screenshots", so emptiness is
        // checked before the home folder is looked up. A non-empty list then fails on the home
        // lookup.
        ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(save(env, id, json::array()).error(), "No screenshots to export yet — capture some first.");
        EXPECT_EQ(save(env, id, json::array({framed("a.png", png)})).error(), "Couldn't find your home folder.");
    }
    {
        ScopedEnv relative_home("HOME", "home");
        // A relative HOME is refused just like a missing one. Neither refusal creates Downloads.
        EXPECT_EQ(save(env, id, json::array({framed("a.png", png)})).error(), "Couldn't find your home folder.");
    }
    EXPECT_FALSE(std::filesystem::exists(downloads));
    EXPECT_TRUE(env.calls("open").empty());
}

TEST(SaveShots, StartUpRemovesWhatAKilledExportLeft)
{
    Env env;
    auto downloads = env.home() / "Downloads";
    // The stale files are dot-prefixed names with a suffix like ".tmp-abcd1234" inside a folder
    // ending in "-screenshots". The kept list shows that a short suffix, a folder without that
    // ending, and a file directly in Downloads all survive the sweep.
    const std::filesystem::path stale[] = {downloads / "my-app-screenshots" / ".1.png.tmp-abcd1234",
                                           downloads / "old-name-screenshots" / ".2.png.tmp-Zz09Yy18"};
    const std::filesystem::path kept[] = {
        downloads / "my-app-screenshots" / "1.png", downloads / "my-app-screenshots" / ".1.png.tmp-1",
        downloads / "holiday" / ".x.png.tmp-abcd1234", downloads / ".report.pdf.tmp-abcd1234"};
    for (const auto& file : stale)
        testing_support::write_file(file, "half");
    for (const auto& file : kept)
        testing_support::write_file(file, "mine");
    screenshots::sweep_export_leftovers();
    for (const auto& file : stale)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    for (const auto& file : kept)
        EXPECT_EQ(testing_support::read_file(file), "mine") << file;
}

TEST(SaveShots, NeverWritesThroughALinkAtTheExportFolder)
{
    const auto png = marketing_test::png(10, 10);
    // The link points at an existing folder in one round and at a missing path inside it in the
    // other. Both must fail with beneath::outside and leave the target empty, so the link is never
    // followed, not even to create a folder.
    for (const char* target : {"elsewhere", "elsewhere/missing"}) {
        Env env;
        auto id = env.project("My App!");
        auto elsewhere = env.home() / "elsewhere";
        std::filesystem::create_directories(elsewhere);
        std::filesystem::create_directories(env.home() / "Downloads");
        std::filesystem::create_symlink(env.home() / target, env.home() / "Downloads" / "my-app-screenshots");
        auto answer = save(env, id, json::array({framed("1.png", png)}));
        ASSERT_FALSE(answer) << target;
        EXPECT_EQ(answer.error(), beneath::outside) << target;
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << target;
        EXPECT_TRUE(env.calls("open").empty()) << target;
    }
}
