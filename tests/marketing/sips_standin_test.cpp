/*
 * Checks the sips command as run through process::run inside an Env. It prints sizes with -g,
 * resizes in place with -c, -z and -Z or into a copy with --out, and keeps the image format that
 * the bytes decide. It refuses bad input with a non-zero exit and error text, and it follows the
 * scripted rules set by sips_scenario while recording every call.
 */
#include "marketing_env.h"
#include "platform/process.h"

#include <gtest/gtest.h>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Runs sips with args. If it cannot start, the test fails and a default Ended comes back, so
// callers can still read exit_code.
process::Ended sips(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"sips"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = process::run(argv);
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    return run ? *run : process::Ended{};
}

} // namespace

TEST(SipsStandIn, PrintsTheSize)
{
    Env env;
    auto file = env.root() / "a.png";
    write_file(file, marketing_test::png(1536, 1024));
    auto run = sips({"-g", "pixelWidth", "-g", "pixelHeight", file.string()});
    EXPECT_EQ(run.exit_code, 0);
    // The path comes first on its own line, then each requested key on its own indented line.
    EXPECT_EQ(run.out, file.string() + "\n  pixelWidth: 1536\n  pixelHeight: 1024\n");
    EXPECT_EQ(read_file(file), marketing_test::png(1536, 1024)); // only read
}

TEST(SipsStandIn, EachModeResizesAndKeepsTheFormat)
{
    struct Case {
        const char* format;
        uint32_t width, height;
        std::vector<std::string> mode;
        uint32_t want_width, want_height;
    };
    // -c takes height then width, so 300x200 with "100 50" becomes 50 wide and 100 high. -z sets
    // both sides, scaling up or down. -Z scales so the longer side is the given size: 1320x2868
    // becomes 414x900.
    const std::vector<Case> cases = {
        {"PNG", 1536, 1024, {"-c", "1024", "1024"}, 1024, 1024},
        {"PNG", 300, 200, {"-c", "100", "50"}, 50, 100},
        {"PNG", 512, 512, {"-z", "1024", "1024"}, 1024, 1024},
        {"PNG", 2048, 2048, {"-z", "1024", "1024"}, 1024, 1024},
        {"PNG", 1320, 2868, {"-Z", "900"}, 414, 900},
        {"JPEG", 1536, 1024, {"-c", "1024", "1024"}, 1024, 1024},
        {"JPEG", 300, 300, {"-z", "1024", "1024"}, 1024, 1024},
    };
    for (const auto& c : cases) {
        Env env;
        // A JPEG under a .png name stays a JPEG: the bytes decide, not the name.
        auto file = env.root() / "AppIcon.png";
        write_file(file, marketing_test::image(c.format, c.width, c.height));
        auto args = c.mode;
        args.push_back(file.string());
        EXPECT_EQ(sips(args).exit_code, 0) << c.mode[0];
        auto image = marketing_test::decode(read_file(file));
        ASSERT_TRUE(image) << c.mode[0];
        EXPECT_EQ(image->format, c.format) << c.mode[0];
        EXPECT_EQ(image->width, c.want_width) << c.mode[0] << " " << c.width;
        EXPECT_EQ(image->height, c.want_height) << c.mode[0] << " " << c.width;
    }
}

TEST(SipsStandIn, OutWritesACopyAndLeavesTheInput)
{
    Env env;
    auto in = env.root() / "shot.png";
    auto out = env.root() / "small.png";
    write_file(in, marketing_test::png(1320, 2868));
    // With --out the input keeps its exact bytes and the copy has the reduced size.
    EXPECT_EQ(sips({"-Z", "900", in.string(), "--out", out.string()}).exit_code, 0);
    EXPECT_EQ(read_file(in), marketing_test::png(1320, 2868));
    auto small = marketing_test::decode(read_file(out));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 414u);
    EXPECT_EQ(small->height, 900u);
}

TEST(SipsStandIn, RefusesWhatIsNoImageOrNoRequest)
{
    Env env;
    auto file = env.root() / "x.png";
    write_file(file, "not an image\n");
    // Refused: bytes that are no image, a missing file, -z with only one number, a zero size for
    // -c, and -g with no file.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-z", "1024", "1024", file.string()},
             {"-g", "pixelWidth", (env.root() / "missing.png").string()},
             {"-z", "1024", file.string()},
             {"-c", "0", "10", file.string()},
             {"-g", "pixelWidth"},
         }) {
        auto run = sips(args);
        EXPECT_NE(run.exit_code, 0) << args[0];
        EXPECT_NE(run.err, "") << args[0];
    }
    // None of the refusals wrote to the file.
    EXPECT_EQ(read_file(file), "not an image\n");
}

TEST(SipsStandIn, ScenarioFailsOrSucceedsWithoutWritingAndCallsAreRecorded)
{
    Env env;
    auto file = env.root() / "a.png";
    const auto original = marketing_test::png(512, 512);
    write_file(file, original);
    // A call starting with -z exits 0 and one starting with -c exits 1, and neither writes
    // anything.
    env.sips_scenario({{"rules", json::array({{{"match", {"-z"}}, {"exit", 0}}, {{"match", {"-c"}}, {"exit", 1}}})}});

    EXPECT_EQ(sips({"-z", "1024", "1024", file.string()}).exit_code, 0);
    EXPECT_EQ(sips({"-c", "100", "100", file.string()}).exit_code, 1);
    EXPECT_EQ(read_file(file), original);
    // Rules that do not match leave the normal behaviour.
    EXPECT_EQ(sips({"-Z", "256", file.string()}).exit_code, 0);
    // 512x512 scaled so its longer side is 256 gives width 256, so the resize really ran.
    EXPECT_EQ(marketing_test::decode(read_file(file))->width, 256u);

    auto calls = env.calls("sips");
    // All three calls are recorded: the two a rule answered and the one no rule matched.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], json({"-z", "1024", "1024", file.string()}));
    EXPECT_EQ(calls[2][0], "-Z");
}
