/*
 * Tests temp_dir::Folder, which creates a uniquely named folder under a parent and removes it when
 * its owning object goes away. keep() hands the path back and stops the removal, and a move passes
 * ownership to the new object. publish() moves the staged folder to a final name and leaves the
 * source object empty on success. When the name is taken, the object keeps the folder, so it is
 * still removed with it. Every case works inside a testing_support::TempDir.
 */
#include "platform/temp_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;
namespace stdfs = std::filesystem;

TEST(TempFolder, PrivateFolderThatGoesWithItsOwnerUnlessKept)
{
    TempDir parent;
    enum class End { Dropped, Kept, MovedAway };
    // Each pass ends the Folder's life a different way: destruction alone, destruction after
    // keep(), or destruction of the object it was moved into.
    for (auto end : {End::Dropped, End::Kept, End::MovedAway}) {
        stdfs::path made;
        stdfs::path kept;
        {
            auto dir = temp_dir::Folder::make("case-", parent.path());
            ASSERT_TRUE(dir) << dir.error();
            made = dir->path();
            EXPECT_EQ(made.parent_path(), parent.path());
            EXPECT_TRUE(made.filename().string().starts_with("case-"));
            // The make call passes no mode, so the folder is created owner-only whatever the
            // umask.
            EXPECT_EQ(mode_of(made), 0700u);
            write_file(*dir / "inner/file", "x");
            // A link back to the parent sits inside the folder; removal must delete the link, not
            // what it points to, which the exists check below confirms.
            stdfs::create_directory_symlink(parent.path(), *dir / "link-out");
            if (end == End::Kept)
                kept = dir->keep();
            if (end == End::MovedAway) {
                // The source is left with an empty path, so only taker removes the folder, at the
                // end of this if block.
                temp_dir::Folder taker = std::move(*dir);
                EXPECT_EQ(taker.path(), made);
                EXPECT_TRUE(dir->path().empty());
            }
        }
        EXPECT_EQ(stdfs::exists(made), end == End::Kept);
        if (end == End::Kept) {
            EXPECT_EQ(kept, made);
        }
        // Removing the folder never follows a link inside it.
        EXPECT_TRUE(stdfs::exists(parent.path()));
        // Clears the kept folder; for the other cases the path no longer exists and remove_all
        // does nothing.
        stdfs::remove_all(made);
    }
}

TEST(TempFolder, DefaultsToTheSystemsTemporaryFolderAndFailsWithoutAParent)
{
    auto dir = temp_dir::Folder::make();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->path().parent_path(), stdfs::temp_directory_path());
    EXPECT_TRUE(dir->path().filename().string().starts_with("tallox-"));

    TempDir parent;
    // A missing parent is an error carrying the system's message, not a created folder.
    auto missing = temp_dir::Folder::make("x-", parent / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(TempFolder, PublishesWithItsFinalModeAndNeverOverAnotherName)
{
    TempDir parent;
    // What any new folder gets here: the usual bits less the umask.
    stdfs::create_directory(parent / "plain");
    const auto usual = mode_of(parent / "plain");
    struct Case {
        const char* name;
        mode_t mode;
        unsigned expected; // the published folder's mode
    };
    // With umask 022, usual is 0755 and the template's case expects 0750 & 0755 = 0750; an
    // explicit 0700 is never narrowed.
    const Case cases[] = {
        {"private", 0700, 0700u},
        {"usual", temp_dir::Folder::usual_mode, usual},
        {"template's", 0750, 0750u & usual},
    };
    for (const auto& c : cases) {
        auto dir = temp_dir::Folder::make(".stage-", parent.path(), c.mode);
        ASSERT_TRUE(dir) << c.name << ": " << dir.error();
        // The unique part of the name is exactly six characters after the prefix.
        EXPECT_EQ(dir->path().filename().string().size(), std::string(".stage-").size() + 6) << c.name;
        EXPECT_EQ(mode_of(dir->path()), c.expected) << c.name;
        write_file(*dir / "inner/file", c.name);
        auto made = dir->path();
        // The outer result fails only on an error; the inner bool is false when the destination is
        // taken.
        auto moved = dir->publish(parent / c.name);
        ASSERT_TRUE(moved && *moved) << c.name;
        EXPECT_TRUE(dir->path().empty());
        EXPECT_FALSE(stdfs::exists(made));
        EXPECT_EQ(mode_of(parent / c.name), c.expected) << c.name;
        EXPECT_EQ(read_file(parent / c.name / "inner/file"), c.name);
    }

    // A name taken (by a folder, however empty, or a file) stays its owner's;
    // the folder stays ours and goes with us.
    stdfs::create_directory(parent / "empty");
    write_file(parent / "file", "theirs");
    for (const char* taken : {"empty", "file"}) {
        stdfs::path made;
        {
            auto dir = temp_dir::Folder::make(".stage-", parent.path(), temp_dir::Folder::usual_mode);
            ASSERT_TRUE(dir) << dir.error();
            made = dir->path();
            // A taken name is not an error: the folder keeps its staged path, and the object still
            // owns it, so it is removed at the closing brace.
            auto moved = dir->publish(parent / taken);
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_FALSE(*moved) << taken;
            EXPECT_EQ(dir->path(), made);
        }
        EXPECT_FALSE(stdfs::exists(made));
    }
    EXPECT_TRUE(stdfs::is_empty(parent / "empty"));
    EXPECT_EQ(read_file(parent / "file"), "theirs");

    // A failure other than a taken name is a failure.
    auto dir = temp_dir::Folder::make(".stage-", parent.path(), temp_dir::Folder::usual_mode);
    ASSERT_TRUE(dir);
    // A destination whose parent is missing is an error, not a taken name.
    auto moved = dir->publish(parent / "missing" / "dest");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "No such file or directory");
}
