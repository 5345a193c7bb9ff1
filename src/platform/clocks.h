#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// The one place the system reads the time or waits for it to pass, so that a
// test can put virtual time behind every caller: a 5-second poll or a retry
// wait then takes no real time at all. (Named in the plural: `clock` is the
// C library's.)
//
// Waits on real children (the process runners' budgets and polls) stay on
// the real clock on purpose: a child does not run faster in virtual time.
//
// Every function may be called from any thread.
namespace clocks {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Monotonic time, for deadlines and durations.
TimePoint now();
// Calendar time, for what is stored or shown.
WallTime wall_now();

// A wait of zero or less returns at once.
void sleep_for(Duration wait);

// Sleeps `wait` unless `stop` answers true first. `stop` is asked before the
// sleep and again at least every `slice`. True when the whole wait passed,
// false as soon as `stop` answered true.
bool sleep_unless(Duration wait, const std::function<bool()>& stop, Duration slice = std::chrono::milliseconds(100));

// Virtual time for tests. While one lives, the functions above read it on
// every thread instead of the system's clocks; when it goes, the previous
// one (or the system's clocks) takes over again.
class ManualClock {
public:
    enum class Sleeps {
        Pass,  // a sleep moves the time on by its length and returns at once
        Block, // a sleep waits until advance() has moved the time past its end
    };

    explicit ManualClock(Sleeps sleeps = Sleeps::Pass, WallTime wall = WallTime{});
    // Sleeps still blocked return as if their time had passed.
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Moves both clocks on and wakes every blocked sleep to look again; a
    // sleep_unless also asks its `stop` again, even for advance(0).
    void advance(Duration by);
    void set_wall(WallTime wall);

    // Every sleep asked for, in order; a sleep_unless counts once, with its
    // whole wait, however it ended.
    std::vector<Duration> sleeps() const;
    // Blocks until `count` sleeps have been asked for in all; false when that
    // did not happen within `limit` of real time, which only guards a test
    // against hanging.
    bool wait_for_sleeps(size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<State> m_previous;
};

} // namespace clocks
