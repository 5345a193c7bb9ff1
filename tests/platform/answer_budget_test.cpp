#include "platform/answer_budget.h"
#include "platform/http.h"
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace answer_budget_test {

using namespace std::chrono_literals;

// Only guards the test against hanging.
constexpr auto guard = 60s;

// Blocks until `count` takers wait in `budget`'s line; false when that did
// not happen within the guard.
bool wait_for_line(const answer_budget::Budget& budget, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (budget.waiting() != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace answer_budget_test

using namespace answer_budget_test;

// Shares are given back when they go; more than the budget takes all of it,
// and a taker that cannot have its share in time is told the budget is busy.
TEST(AnswerBudget, SharesComeBackAndATakerThatWaitsTooLongIsBusy)
{
    answer_budget::Budget budget(100);
    {
        auto first = budget.take(60, 0ms);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->bytes(), 60u);
        EXPECT_EQ(budget.in_use(), 60u);
        auto second = budget.take(50, 0ms);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), answer_budget::busy);
        EXPECT_EQ(budget.waiting(), 0u);
        auto moved = std::move(*first);
        EXPECT_EQ(budget.in_use(), 60u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    auto all = budget.take(1000, 0ms);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->bytes(), 100u);
    auto nothing = budget.take(0, 0ms);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->bytes(), 0u);
}

// A taker waits for shares to come back, and those behind it wait their
// turn even when they would fit: a large answer is never passed over.
TEST(AnswerBudget, TakersAreServedInTurn)
{
    answer_budget::Budget budget(100);
    auto held = budget.take(90, 0ms);
    ASSERT_TRUE(held);
    std::optional<Result<answer_budget::Share>> large;
    std::thread taker([&] { large = budget.take(50, guard); });
    ASSERT_TRUE(wait_for_line(budget, 1));
    auto small = budget.take(5, 0ms);
    ASSERT_FALSE(small) << "passed the one before it";
    *held = answer_budget::Share();
    taker.join();
    ASSERT_TRUE(large && *large);
    EXPECT_EQ((*large)->bytes(), 50u);
    EXPECT_TRUE(budget.take(5, 0ms));
}

// A share kept on the thread that made an answer is taken there once.
TEST(AnswerBudget, AShareKeptForAnAnswerIsTakenOnce)
{
    answer_budget::Budget budget(100);
    answer_budget::keep_until_sent(*budget.take(30, 0ms));
    EXPECT_EQ(budget.in_use(), 30u);
    answer_budget::keep_until_sent(*budget.take(20, 0ms));
    EXPECT_EQ(budget.in_use(), 20u) << "one nobody took is given back";
    std::thread([&] { EXPECT_EQ(answer_budget::take_kept().bytes(), 0u); }).join();
    auto kept = answer_budget::take_kept();
    EXPECT_EQ(kept.bytes(), 20u);
    EXPECT_EQ(answer_budget::take_kept().bytes(), 0u);
}

// A taker waiting its turn gives up as the application closes.
TEST(AnswerBudget, AWaitingTakerEndsWhenTheApplicationCloses)
{
    answer_budget::Budget budget(100);
    auto held = budget.take(100, 0ms);
    ASSERT_TRUE(held);
    std::optional<Result<answer_budget::Share>> waited;
    {
        tasks::Group group;
        ASSERT_TRUE(group.spawn([&] { waited = budget.take(10, guard); }));
        ASSERT_TRUE(wait_for_line(budget, 1));
        group.stop();
        group.join();
    }
    ASSERT_TRUE(waited);
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error(), http::cancelled_text);
    EXPECT_EQ(budget.waiting(), 0u);
}
