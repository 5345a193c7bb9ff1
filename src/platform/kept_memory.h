#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// What the allocator does with the large buffers answers are made of.
//
// Answers of tens or hundreds of megabytes are read, written and freed call
// after call, often on different threads. Memory the allocator hands back to
// the system is faulted in afresh, page by page, by the next answer, which
// costs more than writing the answer itself. So freed memory stays with the
// process while answers keep coming, and goes back once they stop.
namespace kept_memory {

using Clock = std::chrono::steady_clock;

// Before any thread starts: one arena for every thread, so a buffer freed
// on another thread than the one that made it is reused, whatever its size;
// large buffers from that arena rather than from maps of their own; and
// nothing handed back on free. Release() and Releaser give it back instead.
void keep_freed();

// Marks kept memory as in use at `now`. Any thread; cheap enough for every
// answer.
void note_use(Clock::time_point now = Clock::now());

// Marks kept memory as in use for as long as it lives: nothing is released
// before the last one goes and a quiet spell has passed after it. Any
// thread.
class InUse {
public:
    InUse();
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
};

// Hands every free page back to the system now. Any thread.
void release();

// Whether memory used at some point was left unused for `quiet` by `now`,
// with nothing in use since, and not released since; the next call answers
// false until it is used again. Any thread.
bool due(Clock::time_point now, std::chrono::milliseconds quiet);

// A thread of its own that releases kept memory once it has gone unused for
// `quiet`. The shell that owns it starts it after keep_freed(); the
// destructor stops and joins the thread.
class Releaser {
public:
    explicit Releaser(std::chrono::milliseconds quiet);
    ~Releaser();
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;

private:
    void run();

    const std::chrono::milliseconds m_quiet;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false; // guarded by m_mutex
    std::thread m_thread;
};

} // namespace kept_memory
