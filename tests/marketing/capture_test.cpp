#include "marketing/screenshots.h"

#include "marketing_env.h"

#include <gtest/gtest.h>

using marketing_test::Env;
using testing_support::read_file;

namespace {

// Sorts the entries so that tests compare them in a fixed order. The error_code overload leaves
// the list empty when the folder does not exist, and failure cases rely on that.
std::vector<std::filesystem::path> paths_in(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

TEST(Capture, KeepsOnlyAPngUnderAFreshName)
{
    const std::string no_sim = "Couldn't capture — boot a simulator and run your app first.";
    const std::string invalid = "Captured, but the image looked invalid.";
    struct Case {
        const char* what;
        json scenario;
        std::optional<std::string> error;
    };
    for (const auto& c : std::vector<Case>{
             {"a booted simulator", nullptr, std::nullopt},
             {"no booted simulator",
              {{"rules",
                json::array({{{"match", {"simctl", "io"}}, {"stderr", "No devices are booted.\n"}, {"exit", 149}}})}},
              no_sim},
             {"a file that is no PNG", {{"screenshot", "not-png"}}, invalid},
             {"nothing written", {{"screenshot", "nothing"}}, invalid},
         }) {
        Env env;
        if (!c.scenario.is_null())
            env.xcrun_scenario(c.scenario);
        auto id = env.project();
        auto answer = env.call("capture_screenshot", {{"projectId", id}});
        auto files = paths_in(env.shots(id));
        if (c.error) {
            EXPECT_EQ(answer.error(), *c.error) << c.what;
            EXPECT_TRUE(files.empty()) << c.what; // the claimed name is given back
        } else {
            // A successful capture answers null, not the file name; the name is found by listing
            // the folder.
            EXPECT_EQ(answer.value(), nullptr);
            ASSERT_EQ(files.size(), 1u);
            auto name = files[0].filename().string();
            EXPECT_TRUE(name.starts_with("shot-") && name.ends_with(".png")) << name;
            EXPECT_EQ(screenshots::png_size(read_file(files[0])), std::pair(1206u, 2622u));
        }
        // The simulator was told a private path, never one in the workspace.
        auto calls = env.calls("xcrun");
        // There is exactly one xcrun call in every case, failed ones included, so nothing is
        // retried.
        ASSERT_EQ(calls.size(), 1u) << c.what;
        // Argument 3 is the simctl subcommand and argument 4 is the output path. That path must
        // lie under env.tmp(), and tmp must be empty afterwards whatever the outcome.
        EXPECT_EQ(calls[0][3], "screenshot");
        EXPECT_TRUE(calls[0][4].get<std::string>().starts_with(env.tmp().string())) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(env.tmp())) << c.what;
    }
}

TEST(Capture, WithoutXcrunSaysSo)
{
    Env env(Env::Tools::None);
    auto id = env.project();
    auto answer = env.call("capture_screenshot", {{"projectId", id}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("failed to run simctl: ")) << answer.error();
    EXPECT_TRUE(paths_in(env.shots(id)).empty());
}

TEST(Capture, TwoAtOnceTakeTwoNames)
{
    Env env;
    auto id = env.project();
    // Both commands run concurrently against the same app. Each must succeed with a distinct name,
    // so two files exist and list_shots reports both.
    auto answers = testing_support::call_at_once(
        env.app(), {{"capture_screenshot", {{"projectId", id}}}, {"capture_screenshot", {{"projectId", id}}}});
    for (auto& a : answers)
        EXPECT_TRUE(a) << (a ? "" : a.error());
    EXPECT_EQ(paths_in(env.shots(id)).size(), 2u);
    EXPECT_EQ(env.call("list_shots", {{"projectId", id}}).value().size(), 2u);
}

TEST(Capture, AShotsFolderThatIsALinkIsRefused)
{
    Env env;
    auto id = env.project();
    auto outside = env.root() / "outside";
    std::filesystem::create_directories(outside);
    // The .tallox-build parent must exist before create_symlink can put the link at the shots
    // path.
    std::filesystem::create_directories(env.workspace(id) / ".tallox-build");
    std::filesystem::create_symlink(outside, env.shots(id));
    // Capture fails, nothing is written through the link, and list_shots answers an empty array
    // rather than reading the outside folder.
    EXPECT_FALSE(env.call("capture_screenshot", {{"projectId", id}}));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(env.call("list_shots", {{"projectId", id}}).value(), json::array());
}
