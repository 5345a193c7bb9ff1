#include "platform/paths.h"
#include "test_support.h"

#include <gtest/gtest.h>

using testing_support::ScopedEnv;

// Without an absolute folder to start from there is no data folder at all,
// never one under the working directory.
TEST(Paths, DataFolderNeedsAnAbsoluteHomeOrXdgDataHome)
{
    struct Case {
        std::optional<std::string> home, xdg;
        std::string expected;
    };
    const Case cases[] = {
        {"/home/u", std::nullopt, "/home/u/.local/share/com.norvadyn.tallox"},
        {"/home/u", "/data", "/data/com.norvadyn.tallox"},
        {"/home/u", "relative", "/home/u/.local/share/com.norvadyn.tallox"},
        {std::nullopt, "/data", "/data/com.norvadyn.tallox"},
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, "relative", ""},
        {"", "", ""},
        {"relative-home", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(paths::data_dir().string(), c.expected)
            << c.home.value_or("(unset)") << " " << c.xdg.value_or("(unset)");
    }
}
