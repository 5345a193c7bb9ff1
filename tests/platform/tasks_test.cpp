/*
 * Checks tasks::Group: spawn runs work on threads and refuses it once stopped, and current() names
 * the group only inside its tasks. join waits for tasks, even those spawned by tasks, and leaves
 * the group usable. stop wakes wait_for and makes stop_fd readable, and destruction ends tasks
 * that wait on it.
 */
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;

TEST(Tasks, JoinWaitsForEveryTaskAndTheTasksTheyStart)
{
    tasks::Group group;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(group.spawn([&] {
            EXPECT_EQ(tasks::Group::current(), &group);
            // Only the first task to finish its increment spawns another, so 8 tasks plus 1 gives
            // the 9 checked after join.
            if (done++ == 0) {
                EXPECT_TRUE(group.spawn([&] { ++done; }));
            }
        }));
    group.join();
    EXPECT_EQ(done, 9);
    EXPECT_EQ(tasks::Group::current(), nullptr);
    // Finished threads are joined, and the group takes new tasks.
    ASSERT_TRUE(group.spawn([&] { ++done; }));
    group.join();
    EXPECT_EQ(done, 10);
}

TEST(Tasks, StopWakesWaitsAndThePollableDescriptorAndRefusesNewTasks)
{
    tasks::Group group;
    std::atomic<bool> waited_out{true};
    std::atomic<bool> polled{false};
    ASSERT_TRUE(group.spawn([&] {
        // Far longer than any test: only the stop ends it.
        waited_out = group.wait_for(std::chrono::hours(1));
    }));
    ASSERT_TRUE(group.spawn([&] {
        // A timeout of -1 blocks until stop makes the descriptor readable, so poll returns 1 only
        // then.
        pollfd fd{group.stop_fd(), POLLIN, 0};
        polled = ::poll(&fd, 1, -1) == 1;
    }));
    // wait_for returns true when the time runs out without a stop and false when a stop ends it,
    // as the checks after stop show.
    EXPECT_TRUE(group.wait_for(1ms));
    EXPECT_FALSE(group.stopping());
    group.stop();
    group.join();
    EXPECT_FALSE(waited_out);
    EXPECT_TRUE(polled);
    EXPECT_TRUE(group.stopping());
    EXPECT_FALSE(group.spawn([] {}));
    EXPECT_FALSE(group.wait_for(1h));
}

TEST(Tasks, DestroyingTheGroupJoinsItsTasks)
{
    std::atomic<int> done{0};
    {
        tasks::Group group;
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(group.spawn([&] {
                (void)group.wait_for(1h);
                ++done;
            }));
    }
    // Each task waits an hour unless stopped, so reaching 4 here shows that destruction stops the
    // group before joining.
    EXPECT_EQ(done, 4);
}
