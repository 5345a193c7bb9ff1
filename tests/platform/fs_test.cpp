/*
 * Tests read_file, write_atomic, write_json and copy_dir_recursive on temporary directories.
 * write_atomic replaces the whole file through a temporary that is renamed into place. On success
 * or failure it leaves no stray files, and it reports errors in the system's own words. A
 * requested mode is applied exactly; without one, the umask decides. Copying follows links and
 * keeps hidden files and exec bits.
 */
#include "platform/fs.h"
#include "platform/json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace testing_support;
namespace stdfs = std::filesystem;

TEST(Fs, ReadsWholeFileWithAnyBytes)
{
    TempDir dir;
    // Holds a NUL and a 0xff byte, so the read must not stop at NUL or reject non-text bytes.
    std::string bytes("a\0b\xff\n", 5);
    write_file(dir / "f", bytes);
    auto got = fs::read_file(dir / "f");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes);
}

TEST(Fs, ReadOfMissingFileIsTheSystemsText)
{
    TempDir dir;
    auto got = fs::read_file(dir / "nope");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No such file or directory");
}

TEST(Fs, WriteReplacesTheFileAndLeavesNoTemporary)
{
    TempDir dir;
    write_file(dir / "f.json", "old");
    ASSERT_TRUE(fs::write_atomic(dir / "f.json", "new"));
    EXPECT_EQ(read_file(dir / "f.json"), "new");
    // Only f.json is listed, so the temporary used for the replacement is gone.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f.json"});
}

TEST(Fs, RequestedModeIsExactFromCreationOn)
{
    TempDir dir;
    // The old file is 0644, yet the result is exactly 0600, not a mix of the old and new modes.
    write_file(dir / "key", "old", 0644);
    ASSERT_TRUE(fs::write_atomic(dir / "key", "secret", 0600));
    EXPECT_EQ(mode_of(dir / "key"), 0600u);
    EXPECT_EQ(read_file(dir / "key"), "secret");
}

TEST(Fs, WithoutModeTheUmaskApplies)
{
    TempDir dir;
    // The mask is set only around the call and restored at once; 0666 masked by 022 gives the
    // expected 0644.
    mode_t old = ::umask(022);
    auto written = fs::write_atomic(dir / "f", "x");
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(dir / "f"), 0644u);
}

TEST(Fs, FailedWriteKeepsTheOldStateAndCleansUp)
{
    TempDir dir;
    // A folder where the file should go: the final rename fails.
    stdfs::create_directory(dir / "taken");
    write_file(dir / "taken" / "inner", "kept");
    // The rename onto a non-empty folder fails; the folder's content and the directory listing
    // stay as they were.
    auto written = fs::write_atomic(dir / "taken", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(read_file(dir / "taken" / "inner"), "kept");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});

    // A missing parent folder is not created, and the error is the system's text.
    auto missing = fs::write_atomic(dir / "no" / "f", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Fs, PrettyJsonIsTwoSpacesInFieldOrderWithoutFinalLineFeed)
{
    TempDir dir;
    // Keys are added out of alphabetical order; both styles keep insertion order.
    json record;
    record["id"] = "b";
    record["name"] = "a";
    record["created_at"] = 7;
    ASSERT_TRUE(fs::write_json(dir / "p.json", record, fs::JsonStyle::Pretty));
    EXPECT_EQ(read_file(dir / "p.json"), "{\n  \"id\": \"b\",\n  \"name\": \"a\",\n  \"created_at\": 7\n}");
    ASSERT_TRUE(fs::write_json(dir / "c.json", record, fs::JsonStyle::Compact));
    EXPECT_EQ(read_file(dir / "c.json"), R"({"id":"b","name":"a","created_at":7})");
}

TEST(Fs, JsonThatCannotBeWrittenLeavesTheOldFile)
{
    TempDir dir;
    write_file(dir / "f.json", "{}");
    // Invalid UTF-8 cannot be serialized, so the write fails before the old file is touched.
    json bad = std::string("\xff\xfe");
    auto written = fs::write_json(dir / "f.json", bad, fs::JsonStyle::Compact);
    ASSERT_FALSE(written);
    EXPECT_EQ(read_file(dir / "f.json"), "{}");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f.json"});
}

TEST(Fs, CopyTakesHiddenFilesLinksAndPermissions)
{
    TempDir dir;
    auto src = dir / "src";
    write_file(src / ".hidden", "h");
    write_file(src / "run.sh", "#!/bin/sh\n", 0755);
    write_file(src / "sub" / ".deep" / "f", "f");
    write_file(dir / "elsewhere" / "target.txt", "t");
    // Links to a file and to a folder: the copy holds real files with the targets' contents, not
    // links.
    stdfs::create_symlink(dir / "elsewhere" / "target.txt", src / "link.txt");
    stdfs::create_symlink(dir / "elsewhere", src / "linkdir");

    // The parent "out" does not exist yet; the copy creates the whole destination path.
    ASSERT_TRUE(fs::copy_dir_recursive(src, dir / "out" / "nested"));
    auto out = dir / "out" / "nested";
    EXPECT_EQ(read_file(out / ".hidden"), "h");
    EXPECT_EQ(read_file(out / "sub" / ".deep" / "f"), "f");
    EXPECT_EQ(stdfs::status(out / "run.sh").permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
    EXPECT_FALSE(stdfs::is_symlink(out / "link.txt"));
    EXPECT_EQ(read_file(out / "link.txt"), "t");
    EXPECT_FALSE(stdfs::is_symlink(out / "linkdir"));
    EXPECT_EQ(read_file(out / "linkdir" / "target.txt"), "t");
}
