#include "platform/kept_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kept_memory {

namespace {

// Nanoseconds since the clock's epoch; 0 for never.
std::atomic<int64_t> g_last_use{0};
std::atomic<int64_t> g_last_release{0};
std::atomic<int> g_in_use{0};

int64_t ticks(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Above the largest body the loopback shell takes (256 MiB), so neither the
// body nor the value and answer made from it go to maps of their own.
constexpr int largest_from_heap = 512 << 20;

} // namespace

void keep_freed()
{
    // Each further arena keeps its memory in heaps of at most 64 MiB, the
    // allocator deletes a heap as soon as all of it is free, and a buffer
    // larger than a heap is a map of its own: with several arenas every
    // answer of more than about 32 MB took fresh memory. The one arena
    // grows in one piece and gives back only what release() trims.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, largest_from_heap);
    mallopt(M_TRIM_THRESHOLD, largest_from_heap);
}

void note_use(Clock::time_point now)
{
    g_last_use.store(ticks(now), std::memory_order_relaxed);
}

InUse::InUse()
{
    g_in_use.fetch_add(1, std::memory_order_relaxed);
}

InUse::~InUse()
{
    note_use();
    g_in_use.fetch_sub(1, std::memory_order_relaxed);
}

void release()
{
    malloc_trim(0);
}

bool due(Clock::time_point now, std::chrono::milliseconds quiet)
{
    int64_t used = g_last_use.load(std::memory_order_relaxed);
    int64_t released = g_last_release.load(std::memory_order_relaxed);
    if (used == 0 || released >= used || ticks(now) - used < std::chrono::nanoseconds(quiet).count()
        || g_in_use.load(std::memory_order_relaxed) > 0)
        return false;
    // Only one caller wins a given quiet spell.
    return g_last_release.compare_exchange_strong(released, used, std::memory_order_relaxed);
}

Releaser::Releaser(std::chrono::milliseconds quiet)
    : m_quiet(quiet)
{
    m_thread = std::thread([this] { run(); });
}

Releaser::~Releaser()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Releaser::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Looks again a quiet spell after the last use, or after now when
        // nothing was used since the last release.
        auto now = Clock::now();
        int64_t used = g_last_use.load(std::memory_order_relaxed);
        auto next = now + m_quiet;
        if (used != 0 && used > g_last_release.load(std::memory_order_relaxed))
            next =
                std::max(now,
                         Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(used)))
                             + m_quiet);
        m_wake.wait_until(lock, next, [this] { return m_stopping; });
        if (!m_stopping && due(Clock::now(), m_quiet)) {
            lock.unlock();
            release();
            lock.lock();
        }
    }
}

} // namespace kept_memory
