// The command-line contracts of the stand-ins that other parts and the
// browser tests rely on beyond what the build and device tests already drive.

#include "platform/process.h"
#include "xcode_env.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <optional>

using testing_support::read_file;
using testing_support::write_file;
using xcode_test::XcodeEnv;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    std::string err_fragment; // in standard error; empty: not checked
    std::string out_fragment; // in standard output; empty: not checked
};

using Rgb = std::array<uint8_t, 3>;

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb; // row by row, three bytes a pixel

    Rgb at(uint32_t x, uint32_t y) const
    {
        size_t i = (size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// The pixels as libpng decodes them; none when it refuses the bytes.
std::optional<Image> decode_png(const std::string& bytes)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Image out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

TEST(StandIns, ExitCodesAndMessages)
{
    XcodeEnv env;
    std::vector<Case> cases = {
        {"open without arguments", {"open"}, 1, "Usage: open", ""},
        {"open the Simulator", {"open", "-a", "Simulator"}, 0, "", ""},
        {"open a file without a display", {"open", "-t", "/nonexistent/build.log"}, 0, "", ""},
        {"xcodebuild version", {"xcodebuild", "-version"}, 0, "", "Xcode 26.0"},
        {"xcodebuild without the project",
         {"xcodebuild", "-project", "/nope/T.xcodeproj", "build"},
         66,
         "xcodebuild: error: '/nope/T.xcodeproj' does not exist.",
         ""},
        {"swift without its script",
         {"swift", "/nope/icon_gen.swift", "N", "/tmp/x.png"},
         1,
         "no such file or directory",
         ""},
        {"xcrun with an unknown tool", {"xcrun", "altool"}, 72, "unable to find utility \"altool\"", ""},
        {"simctl boot of a booted simulator",
         {"xcrun", "simctl", "boot", "6A1F3C2E-7B4D-4E8A-9C10-2D3E4F5A6B71"},
         149,
         "Unable to boot device in current state: Booted",
         ""},
        {"simctl launch of an app not installed",
         {"xcrun", "simctl", "launch", "booted", "com.nope"},
         4,
         "The request to open \"com.nope\" failed.",
         ""},
        {"simctl list booted as text",
         {"xcrun", "simctl", "list", "devices", "booted"},
         0,
         "",
         "iPhone 17 Pro (6A1F3C2E-7B4D-4E8A-9C10-2D3E4F5A6B71) (Booted)"},
        {"devicectl launch on an unknown device",
         {"xcrun", "devicectl", "device", "process", "launch", "--device", "X", "com.a"},
         1,
         "ERROR: The specified device was not found.",
         ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = process::run(c.argv);
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->exit_code, c.exit_code);
        EXPECT_NE(run->err.find(c.err_fragment), std::string::npos) << run->err;
        EXPECT_NE(run->out.find(c.out_fragment), std::string::npos) << run->out;
    }
}

TEST(StandIns, OpenRecordsEachCallAsOneJsonLine)
{
    XcodeEnv env;
    ASSERT_TRUE(process::run({"open", "-a", "Simulator"}));
    ASSERT_TRUE(process::run({"open", "https://example.com/a b?c=\"d\""}));
    EXPECT_EQ(env.log("open"),
              (std::vector<json>{json({"-a", "Simulator"}), json({"https://example.com/a b?c=\"d\""})}));
}

TEST(StandIns, ScenarioRulesMatchByPrefix)
{
    XcodeEnv env;
    env.xcrun_scenario({{"rules",
                         {{{"match", {"simctl", "list", "runtimes"}}, {"stdout", "first\n"}, {"exit", 3}},
                          {{"match", {"simctl", "list"}}, {"stderr", "noted\n"}}}}});
    auto runtimes = process::run({"xcrun", "simctl", "list", "runtimes"});
    ASSERT_TRUE(runtimes);
    EXPECT_EQ(runtimes->exit_code, 3);
    EXPECT_EQ(runtimes->out, "first\n");

    // A rule without an exit status prints and then plays the tool as usual.
    auto devices = process::run({"xcrun", "simctl", "list", "devices", "-j"});
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->exit_code, 0);
    EXPECT_EQ(devices->err, "noted\n");
    EXPECT_TRUE(json::parse(devices->out).contains("devices"));
}

TEST(StandIns, ScreenshotNeedsABootedSimulator)
{
    XcodeEnv env;
    auto png = env.root() / "shot.png";
    ASSERT_EQ(process::run({"xcrun", "simctl", "shutdown", "all"})->exit_code, 0);
    auto refused = process::run({"xcrun", "simctl", "io", "booted", "screenshot", png.string()});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_code, 149);
    EXPECT_EQ(refused->err, "No devices are booted.\n");
    EXPECT_FALSE(std::filesystem::exists(png));
}

TEST(StandIns, ImagesDecode)
{
    XcodeEnv env;
    auto script = env.root() / "icon_gen.swift";
    write_file(script, "");
    const Rgb white = {255, 255, 255};
    struct Point {
        uint32_t x, y;
        std::optional<Rgb> colour; // none: anything but white
    };
    struct ImageCase {
        const char* name;
        std::vector<std::string> argv; // the image's path is appended
        uint32_t width, height;
        std::vector<Point> points;
    };
    std::vector<ImageCase> cases = {
        {"screenshot",
         {"xcrun", "simctl", "io", "booted", "screenshot"},
         1206,
         2622,
         {{0, 0, Rgb{246, 246, 248}},
          {100, 340, Rgb{10, 132, 255}},
          {700, 400, white},
          {100, 2500, Rgb{229, 229, 234}}}},
        // The letter's top left cell is drawn, the one below it and right of it
        // is not.
        {"icon with a letter",
         {"swift", script.string(), "Fresh Notes"},
         1024,
         1024,
         {{340, 270, white}, {420, 350, std::nullopt}, {0, 0, std::nullopt}}},
        {"icon without a letter",
         {"swift", script.string(), "!!!"},
         1024,
         1024,
         {{512, 512, white}, {0, 0, std::nullopt}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = env.root() / "images" / (std::string(c.name) + ".png");
        auto argv = c.argv;
        argv.push_back(path.string());
        auto run = process::run(argv);
        ASSERT_TRUE(run) << run.error().message;
        ASSERT_EQ(run->exit_code, 0) << run->err;
        auto image = decode_png(read_file(path));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        for (auto& p : c.points) {
            SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
            if (p.colour)
                EXPECT_EQ(image->at(p.x, p.y), *p.colour);
            else
                EXPECT_NE(image->at(p.x, p.y), white);
        }
    }
}

} // namespace
