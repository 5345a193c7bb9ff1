/*
 * Tests a ManualClock that, while it lives, stands behind clocks::now, wall_now, sleep_for and
 * sleep_unless. In Pass mode each sleep returns at once after moving both clocks and is recorded.
 * In Block mode a sleeper waits until another thread advances the clock past its end. Destroying
 * the clock releases any sleepers and brings back the real clocks.
 */
#include "platform/clocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using clocks::Duration;
using clocks::ManualClock;

// Fixed wall start for the manual clock, so wall_now can be checked as an offset from it.
const clocks::WallTime year_2000{std::chrono::seconds(946684800)};

TEST(Clocks, PassingSleepsMoveBothClocksAndAreRecorded)
{
    struct Case {
        const char* name;
        std::vector<Duration> sleeps;
        Duration moved;
    };
    // Waits of zero or less move nothing but are still recorded: {0s, -3s, 2s} moves 2s, and
    // sleeps() returns all three.
    const Case cases[] = {
        {"one poll", {5s}, 5s},
        {"slices add up", {100ms, 100ms, 50ms}, 250ms},
        {"zero and negative waits take no time", {0s, -3s, 2s}, 2s},
        {"a long wait takes no real time", {std::chrono::hours(24 * 365)}, std::chrono::hours(24 * 365)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock(ManualClock::Sleeps::Pass, year_2000);
        const auto start = clocks::now();
        for (auto wait : c.sleeps)
            clocks::sleep_for(wait);
        EXPECT_EQ(clocks::now() - start, c.moved);
        EXPECT_EQ(clocks::wall_now() - year_2000, c.moved);
        EXPECT_EQ(clock.sleeps(), c.sleeps);
    }
}

TEST(Clocks, SleepUnlessAsksStopFirstAndCountsOnce)
{
    ManualClock clock;
    // A stop that already answers true ends the wait before any time passes, yet the 6s request is
    // still recorded.
    EXPECT_FALSE(clocks::sleep_unless(6s, [] { return true; }));
    EXPECT_EQ(clocks::now(), clocks::TimePoint{});
    // Polled every 1ms, the 6s wait is recorded once as 6s, not as many slices.
    EXPECT_TRUE(clocks::sleep_unless(
        6s, [] { return false; }, 1ms));
    EXPECT_EQ(clocks::now(), clocks::TimePoint{} + 6s);
    EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{6s, 6s}));
    // Wall time may be set before its epoch and is read back unchanged.
    clock.set_wall(clocks::WallTime{} - 5s);
    EXPECT_EQ(clocks::wall_now(), clocks::WallTime{} - 5s);
}

TEST(Clocks, BlockingSleepEndsOnlyWhenAdvancedPastItsEnd)
{
    ManualClock clock(ManualClock::Sleeps::Block);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clocks::sleep_for(10s);
        woke = true;
    });
    // Waits until the sleeper is inside its sleep; an advance made earlier would not count toward
    // its 10s.
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    clock.advance(4s);
    EXPECT_FALSE(woke);
    // The total reaches 10s exactly, and that is enough to end the sleep.
    clock.advance(6s);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clocks::now(), clocks::TimePoint{} + 10s);
}

TEST(Clocks, BlockingSleepUnlessEndsWhenStopAnswersOnTheNextStep)
{
    ManualClock clock(ManualClock::Sleeps::Block);
    std::atomic<bool> stopped{false};
    std::atomic<int> answer{-1};
    std::thread sleeper([&] { answer = clocks::sleep_unless(std::chrono::hours(1), [&] { return stopped.load(); }); });
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    stopped = true;
    // Moves no time but wakes the sleeper to ask stop again; the sleep ends with false and the
    // clock stays at its start.
    clock.advance(0s);
    sleeper.join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(clocks::now(), clocks::TimePoint{});
}

TEST(Clocks, RemovingTheClockReleasesItsSleepersAndRestoresTheRealOne)
{
    auto clock = std::make_unique<ManualClock>(ManualClock::Sleeps::Block);
    std::thread sleeper([] { clocks::sleep_for(std::chrono::hours(1)); });
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    // Destroying the clock wakes the blocked sleeper, so join returns without an hour passing.
    clock.reset();
    sleeper.join();

    EXPECT_GT(clocks::wall_now(), year_2000);
    // With the real clock back, a stop that answers true still ends an hour's wait at once.
    EXPECT_FALSE(clocks::sleep_unless(std::chrono::hours(1), [] { return true; }));
    EXPECT_TRUE(clocks::sleep_unless(1ms, [] { return false; }));
    const auto before = clocks::now();
    clocks::sleep_for(1ms);
    EXPECT_GT(clocks::now(), before);
}

} // namespace
