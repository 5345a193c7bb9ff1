#include "platform/file_lock.h"
#include "platform/fs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace testing_support;

// Threads that each read a number, add one and write it back lose nothing
// when they hold the file's lock, however they spell its path.
TEST(FileLock, ReadModifyWritesUnderTheLockLoseNothing)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    const auto file = dir / "count";
    write_file(file, "0");
    const std::filesystem::path spellings[] = {file, dir / "sub" / ".." / "count", dir / "." / "count"};

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                file_lock::Guard lock(spellings[t % 3]);
                int n = std::stoi(fs::read_file(file).value());
                ASSERT_TRUE(fs::write_atomic(file, std::to_string(n + 1)));
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(read_file(file), "400");
}

TEST(FileLock, DifferentFilesDoNotWaitForEachOther)
{
    TempDir dir;
    file_lock::Guard first(dir / "a.json");
    // Would never return if the second file shared the first one's lock.
    std::thread other([&] { file_lock::Guard second(dir / "b.json"); });
    other.join();
    SUCCEED();
}
