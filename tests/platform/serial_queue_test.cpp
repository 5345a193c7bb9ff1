#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Queues a job that says when it starts and runs until the queue stops: it
// keeps pushing until the queue refuses, then sets `finished`.
bool push_until_stopped(tasks::SerialQueue& queue, std::promise<void>& started, std::atomic<bool>& finished)
{
    return queue.push([&] {
        started.set_value();
        while (queue.push([] {}))
            std::this_thread::yield();
        finished = true;
    });
}

} // namespace

TEST(SerialQueue, RunsJobsOneAtATimeInOrderOnItsOwnThread)
{
    std::vector<int> order; // written by the queue's thread only
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::thread::id runner;
    std::promise<void> pushed, done;
    std::shared_future<void> all_pushed = pushed.get_future().share();
    // Declared last, so its thread is joined before what its jobs use goes.
    tasks::SerialQueue queue;
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(queue.push([&, i] {
            overlapped = overlapped || running++ > 0;
            if (i == 0) {
                runner = std::this_thread::get_id();
                // A job may queue another; it runs after those already waiting.
                all_pushed.wait();
                EXPECT_TRUE(queue.push([&] { done.set_value(); }));
            }
            EXPECT_EQ(std::this_thread::get_id(), runner);
            order.push_back(i);
            --running;
        }));
    pushed.set_value();
    done.get_future().wait();
    EXPECT_FALSE(overlapped);
    EXPECT_NE(runner, std::this_thread::get_id());
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(SerialQueue, StopLetsTheRunningJobFinishDropsTheWaitingOnesAndRefusesNewOnes)
{
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::atomic<bool> waiting_ran{false};
    auto held = std::make_shared<int>(0);
    tasks::SerialQueue queue;
    ASSERT_TRUE(push_until_stopped(queue, started, finished));
    ASSERT_TRUE(queue.push([&, held] { waiting_ran = true; }));
    started.get_future().wait();
    queue.stop();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(waiting_ran);
    // What the dropped job held is let go by the time stop returns.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(queue.push([&] { waiting_ran = true; }));
    queue.stop(); // a second stop does nothing
    EXPECT_FALSE(waiting_ran);
}

TEST(SerialQueue, DestroyingTheQueueJoinsItsThread)
{
    std::atomic<bool> finished{false};
    {
        std::promise<void> started;
        tasks::SerialQueue queue;
        ASSERT_TRUE(push_until_stopped(queue, started, finished));
        started.get_future().wait();
    }
    EXPECT_TRUE(finished);
}
