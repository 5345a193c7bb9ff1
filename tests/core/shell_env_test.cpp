/*
 * Tests how PATH is built. hydrate_path runs the user's login shell with a command that prints
 * PATH between markers. It cuts that value out of the output and merges it with the fixed tool
 * folders and the current PATH. version_key, cut_out, merge and extras_part are checked on their
 * own. Then HydrateFixture points HOME, PATH and SHELL at a scripted shell, so whole runs can be
 * checked with shells that succeed, fail, hang or print nothing, and a hanging shell's child can
 * be checked to end.
 */
#include "core/shell_env.h"
#include "process_watch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace stdfs = std::filesystem;

TEST(ShellEnv, ShellCommandPrintsPathBetweenMarkers)
{
    // PATH is printed between two copies of the marker with no newline, so start-up noise around
    // it can be cut away.
    EXPECT_EQ(shell_env::shell_command(), "printf '__TALLOX_PATH__%s__TALLOX_PATH__' \"$PATH\"");
}

TEST(ShellEnv, ShellProgramFallsBackToZsh)
{
    {
        ScopedEnv shell("SHELL", std::nullopt);
        // With SHELL unset the default is /bin/zsh.
        EXPECT_EQ(shell_env::shell_program(), "/bin/zsh");
    }
    {
        ScopedEnv shell("SHELL", "/bin/bash");
        EXPECT_EQ(shell_env::shell_program(), "/bin/bash");
    }
    {
        ScopedEnv shell("SHELL", "/bin/\xff");
        // A value that is not valid UTF-8 falls back like a missing one.
        EXPECT_EQ(shell_env::shell_program(), "/bin/zsh");
    }
}

TEST(ShellEnv, VersionKey)
{
    // As the rows show, a part that does not read as a number drops out and later parts stay:
    // 0-rc, x, -1 and a number past 2^64−1. A name that is not valid UTF-8 gives an empty key.
    struct Case {
        std::string name;
        shell_env::VersionKey key;
    } cases[] = {
        {"v20.11.1", {20, 11, 1}},
        {"v21.0.0-rc.1", {21, 0, 1}},
        {"vv18.19.0", {18, 19, 0}},
        {"20", {20}},
        {"1.+2.x", {1, 2}},
        {"1..2", {1, 2}},
        {"-1.2", {2}},
        {"18446744073709551615.18446744073709551616", {18446744073709551615ull}},
        {"v", {}},
        {"lts", {}},
        {"v1.2\xff", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_env::version_key(c.name), c.key) << c.name;
}

TEST(ShellEnv, VersionKeysCompareNumericallyWithPrefixFirst)
{
    using shell_env::version_key;
    // Keys compare element by element as numbers, so 18 beats 9; a key that is a prefix of another
    // sorts first.
    EXPECT_GT(version_key("v20.11.1"), version_key("v18.19.0"));
    EXPECT_GT(version_key("v18.19.0"), version_key("v9.11.2"));
    EXPECT_LT(version_key("v1.2"), version_key("v1.2.0"));
}

TEST(ShellEnv, CutOut)
{
    struct Case {
        std::string output;
        std::string part;
    } cases[] = {
        {"__TALLOX_PATH__/a:/b__TALLOX_PATH__", "/a:/b"},
        {"motd\n__TALLOX_PATH__/a:/b__TALLOX_PATH__bye\n", "/a:/b"},
        {"__TALLOX_PATH__ /a : /b __TALLOX_PATH__", " /a : /b "},
        {"__TALLOX_PATH__/a__TALLOX_PATH__/b__TALLOX_PATH__", "/a"},
        {"__TALLOX_PATH__/a", ""},
        {"no markers at all", ""},
        {"__TALLOX_PATH__ \n\t__TALLOX_PATH__", ""},
        {"__TALLOX_PATH____TALLOX_PATH__", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_env::cut_out(c.output), c.part) << c.output;
}

TEST(ShellEnv, Merge)
{
    struct Case {
        std::vector<std::string_view> parts;
        std::string merged;
    } cases[] = {
        {{"/usr/bin:/bin", "/opt/homebrew/bin", "/usr/bin:/bin:/usr/sbin:/sbin"},
         "/usr/bin:/bin:/opt/homebrew/bin:/usr/sbin:/sbin"},
        {{"/a::/b:", "", ":/c"}, "/a:/b:/c"},
        {{"/a:/a", "/b:/a", "/b"}, "/a:/b"},
        {{"/a", "/a/", "/A"}, "/a:/a/:/A"},
        {{"", "", ""}, ""},
        {{":::", "", ":"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_env::merge(c.parts), c.merged);
}

namespace {

// The fixed folders that exist on this machine, in their order.
std::vector<std::string> fixed_extras()
{
    std::vector<std::string> found;
    // Only these three are candidates; one absent on the test machine is left out of every
    // expectation.
    for (const char* dir : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"})
        if (stdfs::is_directory(dir))
            found.emplace_back(dir);
    return found;
}

std::string join(const std::vector<std::string>& entries)
{
    std::string joined;
    for (const auto& e : entries)
        joined += (joined.empty() ? "" : ":") + e;
    return joined;
}

} // namespace

TEST(ShellEnv, ExtrasInOrderWithNodeVersionsNewestFirst)
{
    TempDir home;
    // Node versions are created out of order, and v22.0.0 has no bin folder, so it must not
    // appear.
    for (const char* dir :
         {".local/bin", ".cargo/bin", ".grok/bin", ".nvm/versions/node/v18.19.0/bin", ".nvm/versions/node/v20.11.1/bin",
          ".nvm/versions/node/v9.11.2/bin", ".nvm/versions/node/v22.0.0", "elsewhere/bun"})
        stdfs::create_directories(home / dir);
    // A link to a folder counts; a file where a folder belongs does not.
    stdfs::create_directories(home / ".bun");
    stdfs::create_directory_symlink(home / "elsewhere/bun", home / ".bun/bin");
    write_file(home / ".deno/bin", "not a folder");

    std::string h = home.path().string();
    // Expected order: the home .local/bin, the fixed folders, the tool folders in their set order,
    // then node versions newest first; .deno/bin is left out because it is a file.
    std::vector<std::string> expected = {h + "/.local/bin"};
    for (auto& dir : fixed_extras())
        expected.push_back(dir);
    for (const char* rel : {"/.cargo/bin", "/.bun/bin", "/.grok/bin", "/.nvm/versions/node/v20.11.1/bin",
                            "/.nvm/versions/node/v18.19.0/bin", "/.nvm/versions/node/v9.11.2/bin"})
        expected.push_back(h + rel);
    EXPECT_EQ(shell_env::extras_part(h), join(expected));
}

TEST(ShellEnv, EmptyHomeLeavesOnlyTheFixedFolders)
{
    // An empty home lists only the fixed folders.
    EXPECT_EQ(shell_env::extras_part(""), join(fixed_extras()));
}

namespace {

// A login shell stand-in: checks it was asked for a login, interactive run,
// says what its start-up files would, then runs the command.
void write_fake_shell(const stdfs::path& path, const std::string& before, const std::string& after)
{
    // The script exits 64 unless it is called as -lic, so a run with other flags contributes
    // nothing; before and after surround the eval of the command in $2.
    write_file(path,
               "#!/bin/sh\n"
               "[ \"$1\" = -lic ] || exit 64\n"
                   + before + "\neval \"$2\"\n" + after + "\n",
               0755);
}

struct HydrateFixture {
    TempDir dir;
    // Members are built in declaration order, so dir exists before HOME, shell and SHELL are set
    // from it.
    ScopedEnv home{"HOME", dir.path().string()};
    // A fixed PATH makes the expected merge the same on every machine.
    ScopedEnv path{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"};
    stdfs::path shell = dir / "fake-shell";
    ScopedEnv shell_env{"SHELL", shell.string()};

    // What PATH becomes when the login shell contributes `from_shell`.
    std::string expected(const std::string& from_shell) const
    {
        std::string extras = join(fixed_extras());
        // The shell's part first, then the fixed folders (the temporary home has none of its own),
        // then the PATH set above.
        return shell_env::merge({from_shell, extras, "/usr/bin:/bin:/usr/sbin:/sbin"});
    }
    static std::string current_path() { return std::getenv("PATH"); }
};

} // namespace

TEST(ShellEnv, HydrateTakesTheShellPathFromAmidNoise)
{
    HydrateFixture f;
    // The greeting's marker is missing its closing underscores and is not a marker. The second
    // marked PATH comes after the real one and is ignored, because only the first pair counts.
    // Output on stderr must not interfere.
    write_fake_shell(f.shell, "echo 'Welcome! __TALLOX_PATH is not a marker'; PATH=/login/one:/usr/bin",
                     "echo '__TALLOX_PATH__/not/this__TALLOX_PATH__'; echo bye >&2");
    shell_env::hydrate_path(30s);
    EXPECT_EQ(HydrateFixture::current_path(), f.expected("/login/one:/usr/bin"));
    // The shell's entries must lead, not merely be present.
    EXPECT_TRUE(HydrateFixture::current_path().starts_with("/login/one:/usr/bin:"));
}

TEST(ShellEnv, HydrateKeepsTheShellPathOfAFailingShell)
{
    HydrateFixture f;
    // The shell exits 3 after printing, and its output is still used.
    write_fake_shell(f.shell, "PATH=/login/two", "exit 3");
    shell_env::hydrate_path(30s);
    EXPECT_EQ(HydrateFixture::current_path(), f.expected("/login/two"));
}

TEST(ShellEnv, HydrateKeepsTheShellPathWhenSomethingItStartedHoldsTheOutput)
{
    HydrateFixture f;
    // The background sleep keeps the shell's output open after the shell itself exits.
    write_fake_shell(f.shell, "sleep 300 & PATH=/login/three", "");
    // The limit ends the wait; a machine too slow to finish the shell within
    // it tries again with a longer one.
    for (auto limit = 200ms; limit < 60s; limit *= 2) {
        shell_env::hydrate_path(limit);
        // Stop at the first limit long enough to get the shell's PATH.
        if (HydrateFixture::current_path().starts_with("/login/three:"))
            break;
    }
    EXPECT_EQ(HydrateFixture::current_path(), f.expected("/login/three"));
}

TEST(ShellEnv, ShellsThatContributeNothing)
{
    struct Case {
        const char* what;
        std::string before;
        std::string after;
        bool executable = true;
    } cases[] = {
        {"hangs before printing", "sleep 300", ""}, {"hangs after printing", "PATH=/login/late", "/bin/sleep 300"},
        {"prints a blank PATH", "PATH=' '", ""},    {"prints no markers", "exec echo nothing", ""},
        {"cannot be started", "", "", false},
    };
    for (const auto& c : cases) {
        HydrateFixture f;
        write_fake_shell(f.shell, c.before, c.after);
        if (!c.executable)
            stdfs::permissions(f.shell, stdfs::perms::owner_read);
        // A short limit; a shell cut off by it contributes nothing.
        shell_env::hydrate_path(300ms);
        // Every row leaves PATH as if the shell printed nothing.
        EXPECT_EQ(HydrateFixture::current_path(), f.expected("")) << c.what;
    }
}

TEST(ShellEnv, HangingShellIsKilledWithItsGroup)
{
    HydrateFixture f;
    auto pid_file = f.dir / "child";
    // The shell writes its background child's pid and then waits, so it is still running when the
    // limit ends the wait.
    write_fake_shell(f.shell, "sleep 300 & echo $! > '" + pid_file.string() + "'; wait", "");
    // A machine too slow to start the child within the limit tries again
    // with a longer one.
    std::string output;
    // Retries with a doubled limit until the pid file shows the child was started; until then
    // pid_in_file answers below zero.
    for (auto limit = 200ms; testing_support::pid_in_file(pid_file) < 0 && limit < 60s; limit *= 2)
        output = shell_env::login_shell_path(f.shell.string(), limit);
    // Empty because the shell was stopped before it printed.
    EXPECT_EQ(output, "");
    pid_t child = testing_support::pid_in_file(pid_file);
    // A pid above 1 shows a real child was recorded.
    ASSERT_GT(child, 1);
    // The child ends too, showing the kill reached the shell's whole process group.
    EXPECT_TRUE(testing_support::ends_eventually(child));
}
