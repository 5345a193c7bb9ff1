#pragma once

#include "platform/fd.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Threads that outlive the call that started them (async commands, a push
// after a generation, a delayed screenshot) belong to a group, which stops
// and joins them before what they use goes away.
namespace tasks {

class Group {
public:
    Group();
    // Stops and joins.
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Runs `work` on a thread of its own; an exception it throws is dropped.
    // False, and nothing runs, once the group is stopping or when no thread
    // can be had. Any thread may call it, a task of the group too.
    bool spawn(std::function<void()> work);

    // Refuses new tasks and wakes every wait_for and every runner that
    // watches stop_fd(); running tasks are not interrupted otherwise.
    void stop();
    bool stopping() const;

    // Waits `duration` unless the group stops first; true when it ran out.
    bool wait_for(std::chrono::milliseconds duration);

    // Waits until every task has returned and its thread has ended. Must not
    // be called from a task of this group.
    void join();

    // A descriptor that becomes readable, for good, when the group stops, so
    // a task blocked in poll() can wake for it. Valid until the group is
    // destroyed; -1 when none could be made (then only wait_for wakes).
    int stop_fd() const { return m_stop_fd.get(); }

    // The group whose task runs on the calling thread; null elsewhere.
    static Group* current();

private:
    void join_finished(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;           // guarded by m_mutex
    std::list<std::thread> m_running;  // guarded by m_mutex
    std::list<std::thread> m_finished; // guarded by m_mutex; returned, not yet joined
    fd::Fd m_stop_fd;                  // closed after the tasks are joined
};

// Marks the whole process as closing, for good: the shells call it as they
// begin to shut down, so that work on threads outside any group (a sync
// command on the server's thread) gives up too.
void close_process();

// A descriptor that becomes readable, for good, once close_process() was
// called, so every wait in poll() ends with the application (the process
// runner watches it for every run). -1 when none could be made.
int closing_fd();

// Whether the work on the calling thread should give up: the process is
// closing, or the group whose task runs here is stopping. Web transfers and
// every wait loop ask it at least once a second. Any thread may call it.
bool stop_requested();

} // namespace tasks
