#include "command_call.h"
#include "core/project.h"
#include "platform/clocks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

const std::string note = "…(earlier output truncated — open in editor for the full log)…";

Result<project::Project> create_at(TestApp& t, const std::string& name, int64_t millis)
{
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, clocks::WallTime(std::chrono::milliseconds(millis)));
    return project::create_project(t.app(), name);
}

stdfs::path build_dir_of(TestApp& t, const std::string& id)
{
    return t.data_dir() / "projects" / id / "workspace" / ".tallox-build";
}

// A file of `size` bytes whose first byte is not UTF-8 and whose end is
// `tail`; the space between is a hole, so a huge file costs no disk.
void write_sparse(const stdfs::path& path, uint64_t size, const std::string& tail)
{
    stdfs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\xff", 1, 0), 1);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())), ssize_t(tail.size()));
    ::close(fd);
}

} // namespace

TEST(BuildLogs, EveryCommandRefusesABadIdBeforeTouchingTheDisk)
{
    TestApp t;
    write_file(build_dir_of(t, "x") / "build.log", "log");
    expect_bad_ids_refused(t.app(),
                           {
                               {"read_build_log", json::object()},
                               {"read_console_log", json::object()},
                               {"open_build_log", json::object()},
                               {"open_console_log", json::object()},
                               {"clear_log", {{"which", "build"}}},
                               {"project_thumbnail", json::object()},
                           });
    EXPECT_EQ(read_file(build_dir_of(t, "x") / "build.log"), "log");
}

TEST(BuildLogs, WithoutADataFolderTheResolversMessage)
{
    app::App nowhere;
    auto answer = call(nowhere, "read_build_log", {{"id", "x-1"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Couldn't find the application data folder.");
}

TEST(BuildLogs, BuildLogLimits)
{
    const std::string euro = "€"; // three bytes, one character
    std::string long_multibyte;
    for (int i = 0; i < 150'000; ++i)
        long_multibyte += euro; // 450,000 bytes, 150,000 characters
    struct Case {
        std::string name;
        std::string log;
        std::string expected;
    };
    const Case cases[] = {
        {"exactly the limit", std::string(400'000, 'a'), std::string(400'000, 'a')},
        {"one byte over", "b" + std::string(400'000, 'a'), note + "\n" + std::string(400'000, 'a')},
        {"over in bytes, not in characters", long_multibyte, note + "\n" + long_multibyte},
        {"multi-byte characters cut whole", euro + euro + std::string(399'999, 'a'),
         note + "\n" + euro + std::string(399'999, 'a')},
    };
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    for (const auto& c : cases) {
        write_file(build_dir_of(t, p.id) / "build.log", c.log);
        auto answer = call(t.app(), "read_build_log", {{"id", p.id}});
        ASSERT_TRUE(answer) << c.name;
        EXPECT_TRUE(answer->get<std::string>() == c.expected) << c.name;
    }
}

// Only a missing log is "no log yet": one that is there and cannot be read
// says so, naming it, and a pipe is never waited on.
TEST(BuildLogs, BuildLogThatCannotBeReadIsAFailureNamingIt)
{
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&)> plant;
        std::string expected;
    };
    const std::string cant_read = "Couldn't read .tallox-build/build.log in the workspace: ";
    const Case cases[] = {
        {"missing", [](const stdfs::path&) {}, "No build log yet — run a build first."},
        {"not UTF-8", [](const stdfs::path& log) { write_file(log, "ok\xff\xfe"); },
         cant_read + "It is not UTF-8 text."},
        {"a pipe", [](const stdfs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         cant_read + "It is not a regular file."},
        {"a folder", [](const stdfs::path& log) { stdfs::create_directories(log); }, cant_read + "Is a directory"},
    };
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    const auto folder = build_dir_of(t, p.id);
    for (const auto& c : cases) {
        stdfs::remove_all(folder);
        stdfs::create_directories(folder);
        c.plant(folder / "build.log");
        auto answer = call(t.app(), "read_build_log", {{"id", p.id}});
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.expected) << c.what;
    }
}

TEST(BuildLogs, ConsoleLogJoinsBothFiles)
{
    struct Case {
        std::optional<std::string> console;
        std::optional<std::string> stdout_log;
        std::optional<std::string> expected; // none: the message
    };
    const Case cases[] = {
        {"app log", "print out\n", "app log\nprint out\n"},
        {{}, "only stdout", "only stdout"},
        {"", "only stdout", "only stdout"},
        {"app log", " \n\t", "app log"},
        {" \n", "  ", {}},
        {{}, {}, {}},
        {"bad \xff", "fine", "fine"},
    };
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    for (const auto& c : cases) {
        stdfs::remove_all(folder);
        if (c.console)
            write_file(folder / "console.log", *c.console);
        if (c.stdout_log)
            write_file(folder / "console-stdout.log", *c.stdout_log);
        auto answer = call(t.app(), "read_console_log", {{"id", p.id}});
        if (c.expected) {
            ASSERT_TRUE(answer) << *c.expected;
            EXPECT_EQ(*answer, *c.expected);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(),
                      "No console output yet — run the app on the "
                      "simulator and interact with it.");
        }
    }
}

TEST(BuildLogs, ConsoleLogIsCutAtItsOwnLimit)
{
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    write_file(folder / "console.log", std::string(100'000, 'c'));
    write_file(folder / "console-stdout.log", std::string(99'999, 's'));
    // 100,000 + line feed + 99,999 = exactly the limit.
    EXPECT_EQ(call(t.app(), "read_console_log", {{"id", p.id}}).value().get<std::string>().size(), 200'000u);

    write_file(folder / "console-stdout.log", std::string(100'000, 's'));
    auto cut = call(t.app(), "read_console_log", {{"id", p.id}}).value().get<std::string>();
    EXPECT_TRUE(cut == note + "\n" + std::string(99'999, 'c') + "\n" + std::string(100'000, 's'));
}

TEST(BuildLogs, ClearLog)
{
    struct Case {
        std::string which;
        bool build_emptied;
    };
    const Case cases[] = {{"build", true}, {"console", false}, {"", false}, {"Build", false}};
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    for (const auto& c : cases) {
        write_file(folder / "build.log", "b");
        write_file(folder / "console.log", "c");
        write_file(folder / "console-stdout.log", "s");
        ASSERT_EQ(call(t.app(), "clear_log", {{"id", p.id}, {"which", c.which}}).value(), nullptr) << c.which;
        EXPECT_EQ(read_file(folder / "build.log"), c.build_emptied ? "" : "b") << c.which;
        EXPECT_EQ(read_file(folder / "console.log"), c.build_emptied ? "c" : "") << c.which;
        EXPECT_EQ(read_file(folder / "console-stdout.log"), c.build_emptied ? "s" : "") << c.which;
    }
    // Missing files are skipped, not created.
    stdfs::remove_all(folder);
    ASSERT_TRUE(call(t.app(), "clear_log", {{"id", p.id}, {"which", "console"}}));
    EXPECT_FALSE(stdfs::exists(folder));
}

// A log that cannot be emptied is a failure, never a cleared view over a
// file that still holds its text.
TEST(BuildLogs, ARefusedClearIsAFailure)
{
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    write_file(folder / "build.log" / "inside", "kept");
    auto answer = call(t.app(), "clear_log", {{"id", p.id}, {"which", "build"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Is a directory");
    EXPECT_EQ(read_file(folder / "build.log" / "inside"), "kept");
}

TEST(BuildLogs, ClearLogKeepsAWritersFileInPlace)
{
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto log = build_dir_of(t, p.id) / "console.log";
    write_file(log, "before\n");
    // A running app holds its console file open for appending.
    FILE* writer = std::fopen(log.c_str(), "a");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(call(t.app(), "clear_log", {{"id", p.id}, {"which", "console"}}));
    std::fputs("after\n", writer);
    std::fclose(writer);
    EXPECT_EQ(read_file(log), "after\n");
}

TEST(BuildLogs, Thumbnail)
{
    TestApp t;
    auto p = create_at(t, "Pic", 1).value();
    EXPECT_EQ(call(t.app(), "project_thumbnail", {{"id", p.id}}).value(), nullptr);
    write_file(build_dir_of(t, p.id) / "thumbnail.png", std::string("\x89PNG\r\n\x1a\n\xfb\xff", 10));
    EXPECT_EQ(call(t.app(), "project_thumbnail", {{"id", p.id}}).value(), "iVBORw0KGgr7/w==");
}

TEST(BuildLogs, OpenLogRunsOpenWithTheFile)
{
    TestApp t;
    TempDir bin;
    // An `open` that records its arguments and fails: the exit status is not
    // looked at.
    write_file(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPEN_RECORD\"\nexit 3\n", 0755);
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    ScopedEnv record("OPEN_RECORD", (bin / "record").string());

    auto p = create_at(t, "Open", 1).value();
    auto build_missing = call(t.app(), "open_build_log", {{"id", p.id}});
    ASSERT_FALSE(build_missing);
    EXPECT_EQ(build_missing.error(), "No build log yet — run a build first.");
    auto console_missing = call(t.app(), "open_console_log", {{"id", p.id}});
    ASSERT_FALSE(console_missing);
    EXPECT_EQ(console_missing.error(), "No console output yet — run the app first.");
    EXPECT_FALSE(stdfs::exists(bin / "record"));

    auto folder = build_dir_of(t, p.id);
    write_file(folder / "build.log", "b");
    write_file(folder / "console.log", "c");
    EXPECT_EQ(call(t.app(), "open_build_log", {{"id", p.id}}).value(), nullptr);
    EXPECT_EQ(call(t.app(), "open_console_log", {{"id", p.id}}).value(), nullptr);
    EXPECT_EQ(read_file(bin / "record"),
              "-t\n" + (folder / "build.log").string() + "\n-t\n" + (folder / "console.log").string() + "\n");
}

TEST(BuildLogs, OpenLogWithoutOpenIsTheStartError)
{
    TestApp t;
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    auto p = create_at(t, "Open", 1).value();
    write_file(build_dir_of(t, p.id) / "build.log", "b");
    auto answer = call(t.app(), "open_build_log", {{"id", p.id}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("open"), std::string::npos) << answer.error();
}

TEST(BuildLogs, OnlyTheTailTheLimitKeepsIsRead)
{
    // Each file starts with a byte that is not UTF-8: a reader of the whole
    // file would answer that there is no log.
    const std::string emoji = "\xf0\x9f\x98\x80"; // four bytes, one character
    std::string emojis;
    for (int i = 0; i < 400'001; ++i)
        emojis += emoji;
    std::string last_emojis = emojis.substr(emoji.size());
    struct Case {
        std::string name;
        uint64_t size;
        std::string tail;
        std::string expected;
    };
    const Case cases[] = {
        {"4 GiB, plain text", 4ull << 30, std::string(400'000, 'a'), note + "\n" + std::string(400'000, 'a')},
        {"the read starts inside a character", 1 + emojis.size(), emojis, note + "\n" + last_emojis},
        {"just past what is read", 1'600'004, std::string(1'600'003, 'z'), note + "\n" + std::string(400'000, 'z')},
    };
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    for (const auto& c : cases) {
        write_sparse(build_dir_of(t, p.id) / "build.log", c.size, c.tail);
        auto answer = call(t.app(), "read_build_log", {{"id", p.id}});
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_TRUE(answer->get<std::string>() == c.expected) << c.name;
    }
    // A file that is read whole is still refused when it is not UTF-8.
    write_sparse(build_dir_of(t, p.id) / "build.log", 1'600'003, "end");
    EXPECT_FALSE(call(t.app(), "read_build_log", {{"id", p.id}}));
}

TEST(BuildLogs, ConsoleTailsAreJoinedBeforeTheCut)
{
    TestApp t;
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    write_sparse(folder / "console.log", 1ull << 30, "app");
    write_file(folder / "console-stdout.log", std::string(150'000, 's'));
    auto cut = call(t.app(), "read_console_log", {{"id", p.id}}).value().get<std::string>();
    // 49,999 characters of the console's tail (zeros from its hole), a line feed,
    // all of stdout's.
    EXPECT_TRUE(cut == note + "\n" + std::string(49'996, '\0') + "app\n" + std::string(150'000, 's'));
}

TEST(BuildLogs, ClearLogNeverFollowsALink)
{
    TestApp t;
    TempDir outside;
    write_file(outside / "precious.txt", "keep me");
    auto p = create_at(t, "Logs", 1).value();
    auto folder = build_dir_of(t, p.id);
    stdfs::create_directories(folder);
    stdfs::create_symlink(outside / "precious.txt", folder / "build.log");
    stdfs::create_symlink(outside / "precious.txt", folder / "console.log");
    ASSERT_EQ(::mkfifo((folder / "console-stdout.log").c_str(), 0600), 0);
    for (const char* which : {"build", "console"})
        EXPECT_EQ(call(t.app(), "clear_log", {{"id", p.id}, {"which", which}}).value(), nullptr) << which;
    EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
    EXPECT_TRUE(stdfs::is_symlink(folder / "build.log"));
}

TEST(BuildLogs, ABuildFolderThatIsALinkIsNeverFollowed)
{
    TestApp t;
    TempDir outside;
    write_file(outside / "build.log", "outside build log");
    write_file(outside / "console.log", "outside console");
    write_file(outside / "console-stdout.log", "outside stdout");
    write_file(outside / "thumbnail.png", "png");
    auto p = create_at(t, "Logs", 1).value();
    stdfs::create_symlink(outside.path(), build_dir_of(t, p.id));

    EXPECT_EQ(call(t.app(), "read_build_log", {{"id", p.id}}).error(), "No build log yet — run a build first.");
    EXPECT_EQ(call(t.app(), "read_console_log", {{"id", p.id}}).error(),
              "No console output yet — run the app on the simulator and interact with it.");
    EXPECT_EQ(call(t.app(), "open_build_log", {{"id", p.id}}).error(), "No build log yet — run a build first.");
    EXPECT_EQ(call(t.app(), "project_thumbnail", {{"id", p.id}}).value(), nullptr);
    for (const char* which : {"build", "console"})
        EXPECT_EQ(call(t.app(), "clear_log", {{"id", p.id}, {"which", which}}).value(), nullptr) << which;
    EXPECT_EQ(read_file(outside / "build.log"), "outside build log");
    EXPECT_EQ(read_file(outside / "console.log"), "outside console");
    EXPECT_EQ(read_file(outside / "console-stdout.log"), "outside stdout");
}
