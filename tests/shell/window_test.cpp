#include "platform/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Window, WithoutADisplayEndsWithStatus101)
{
    TempDir home;
    process::Options options;
    options.env = {
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"GDK_BACKEND", "x11"},
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"SHELL", "/bin/false"},            // the login shell's PATH is not what this is about
        {"ASAN_OPTIONS", "detect_leaks=0"}, // GTK's own allocations at exit are not ours
    };
    options.time_limit = std::chrono::seconds(60);
    auto run = process::run({(build_dir() / "tests" / "tallox-test").string()}, options);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 101) << run->err;
    EXPECT_NE(run->err.find("tallox: the application could not run: "), std::string::npos) << run->err;
}
