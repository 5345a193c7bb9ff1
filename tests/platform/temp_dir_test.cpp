#include "platform/temp_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;
namespace stdfs = std::filesystem;

TEST(TempFolder, PrivateFolderThatGoesWithItsOwnerUnlessKept)
{
    TempDir parent;
    enum class End { Dropped, Kept, MovedAway };
    for (auto end : {End::Dropped, End::Kept, End::MovedAway}) {
        stdfs::path made;
        stdfs::path kept;
        {
            auto dir = temp_dir::Folder::make("case-", parent.path());
            ASSERT_TRUE(dir) << dir.error();
            made = dir->path();
            EXPECT_EQ(made.parent_path(), parent.path());
            EXPECT_TRUE(made.filename().string().starts_with("case-"));
            EXPECT_EQ(mode_of(made), 0700u);
            write_file(*dir / "inner/file", "x");
            stdfs::create_directory_symlink(parent.path(), *dir / "link-out");
            if (end == End::Kept)
                kept = dir->keep();
            if (end == End::MovedAway) {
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
    auto missing = temp_dir::Folder::make("x-", parent / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}
