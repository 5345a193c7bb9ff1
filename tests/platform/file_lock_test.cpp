#include "platform/clocks.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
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
    std::promise<void> taken;
    auto second_taken = taken.get_future();
    std::thread other;
    {
        file_lock::Guard first(dir / "a.json");
        other = std::thread([&] {
            file_lock::Guard second(dir / "b.json");
            taken.set_value();
        });
        // A shared lock would hold the second file until the first is let
        // go, which happens only after this deadline: the test fails with a
        // message instead of hanging.
        EXPECT_EQ(second_taken.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "locking b.json waited for the lock held on a.json";
    }
    other.join();
}

// Two shares of one file stand for two processes: a refused upgrade keeps
// the share, so neither is ever alone while the other lives, whichever asks
// first; once one goes, the other is.
TEST(InstanceShare, ARefusedUpgradeKeepsTheShare)
{
    TempDir dir;
    const auto file = dir / "instance.lock";
    auto first = std::make_unique<file_lock::InstanceShare>(file);
    file_lock::InstanceShare second(file);
    int ran = 0;
    auto alone = [&] { ++ran; };
    EXPECT_FALSE(second.when_alone(alone));
    EXPECT_FALSE(first->when_alone(alone));
    EXPECT_FALSE(second.when_alone(alone));
    EXPECT_EQ(ran, 0);
    first.reset();
    EXPECT_TRUE(second.when_alone(alone));
    EXPECT_TRUE(second.when_alone(alone));
    EXPECT_EQ(ran, 2);
}

// Two holders of one lock file stand for two processes: a byte one holds is
// waited for by the other at most until its deadline, on the clock; other
// bytes are free, and the byte is free once its holder closes.
TEST(ByteLocks, AHeldByteIsWaitedForOnlyUntilTheDeadline)
{
    TempDir dir;
    const auto file = dir / "sync.lock";
    auto first = std::make_unique<file_lock::ByteLocks>(file_lock::ByteLocks::open(file).value());
    auto second = file_lock::ByteLocks::open(file).value();
    ASSERT_TRUE(first->lock(5, clocks::now()).value());
    {
        clocks::ManualClock clock;
        const auto deadline = clocks::now() + std::chrono::minutes(30);
        EXPECT_FALSE(second.lock(5, deadline).value());
        EXPECT_FALSE(second.wait_free(5, deadline).value());
        EXPECT_GE(clocks::now(), deadline);
    }
    EXPECT_TRUE(second.held_elsewhere(5).value());
    EXPECT_FALSE(first->held_elsewhere(5).value());
    EXPECT_FALSE(second.held_elsewhere(6).value());
    EXPECT_TRUE(second.lock(6, clocks::now()).value());

    // Let go while the other waits: the wait ends then, not at its deadline.
    auto waiting = std::async(std::launch::async,
                              [&] { return second.lock(5, clocks::now() + std::chrono::minutes(10)).value(); });
    first.reset();
    EXPECT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}
