#include "platform/clocks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace clocks {

struct ManualClock::State {
    explicit State(Sleeps sleeps, WallTime wall)
        : mode(sleeps),
          wall(wall)
    {
    }

    const Sleeps mode;
    mutable std::mutex mutex;
    // Time moved, a sleep began, or the clock was removed.
    mutable std::condition_variable changed;
    TimePoint steady{};           // guarded by mutex
    WallTime wall;                // guarded by mutex
    std::vector<Duration> sleeps; // guarded by mutex
    bool removed = false;         // guarded by mutex
    // Counts advances, so a sleeper that let go of the mutex to ask `stop`
    // can tell it missed one and must ask again rather than wait.
    uint64_t moves = 0; // guarded by mutex

    // Caller holds mutex.
    void move_on(Duration by)
    {
        steady += by;
        wall += std::chrono::duration_cast<WallTime::duration>(by);
        ++moves;
        changed.notify_all();
    }
};

namespace {

using State = ManualClock::State;

// The fast path for production: no lock while nothing replaces the clocks.
std::atomic<bool> g_replaced{false};
std::mutex g_mutex;
std::shared_ptr<State> g_current; // guarded by g_mutex

// A copy, so a clock removed meanwhile stays alive for its last callers.
std::shared_ptr<State> current()
{
    if (!g_replaced.load(std::memory_order_acquire))
        return nullptr;
    std::lock_guard lock(g_mutex);
    return g_current;
}

bool virtual_sleep(State& state, Duration wait, const std::function<bool()>* stop)
{
    std::unique_lock lock(state.mutex);
    state.sleeps.push_back(wait);
    state.changed.notify_all();
    const TimePoint end = state.steady + std::max(wait, Duration::zero());
    for (;;) {
        const uint64_t seen = state.moves;
        if (stop) {
            // Never call out while holding the clock: `stop` may take locks of its
            // own.
            lock.unlock();
            bool stopped = (*stop)();
            lock.lock();
            if (stopped)
                return false;
        }
        if (state.removed || state.steady >= end)
            return true;
        if (state.mode == ManualClock::Sleeps::Pass) {
            state.move_on(end - state.steady);
            return true;
        }
        state.changed.wait(lock, [&] { return state.removed || state.moves != seen; });
    }
}

} // namespace

TimePoint now()
{
    if (auto state = current()) {
        std::lock_guard lock(state->mutex);
        return state->steady;
    }
    return std::chrono::steady_clock::now();
}

WallTime wall_now()
{
    if (auto state = current()) {
        std::lock_guard lock(state->mutex);
        return state->wall;
    }
    return std::chrono::system_clock::now();
}

void sleep_for(Duration wait)
{
    if (auto state = current()) {
        (void)virtual_sleep(*state, wait, nullptr);
        return;
    }
    if (wait > Duration::zero())
        std::this_thread::sleep_for(wait);
}

bool sleep_unless(Duration wait, const std::function<bool()>& stop, Duration slice)
{
    if (auto state = current())
        return virtual_sleep(*state, wait, &stop);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    slice = std::max<Duration>(slice, std::chrono::milliseconds(1));
    if (stop())
        return false;
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero())
            return true;
        std::this_thread::sleep_for(std::min(left, slice));
        if (stop())
            return false;
    }
}

ManualClock::ManualClock(Sleeps sleeps, WallTime wall)
    : m_state(std::make_shared<State>(sleeps, wall))
{
    std::lock_guard lock(g_mutex);
    m_previous = std::exchange(g_current, m_state);
    g_replaced.store(true, std::memory_order_release);
}

ManualClock::~ManualClock()
{
    {
        std::lock_guard lock(g_mutex);
        g_current = m_previous;
        g_replaced.store(g_current != nullptr, std::memory_order_release);
    }
    std::lock_guard lock(m_state->mutex);
    m_state->removed = true;
    m_state->changed.notify_all();
}

void ManualClock::advance(Duration by)
{
    std::lock_guard lock(m_state->mutex);
    m_state->move_on(std::max(by, Duration::zero()));
}

void ManualClock::set_wall(WallTime wall)
{
    std::lock_guard lock(m_state->mutex);
    m_state->wall = wall;
}

std::vector<Duration> ManualClock::sleeps() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->sleeps;
}

bool ManualClock::wait_for_sleeps(size_t count, std::chrono::seconds limit) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->sleeps.size() >= count; });
}

} // namespace clocks
