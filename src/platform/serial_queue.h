#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tasks {

// Runs jobs one at a time, in the order pushed, on one thread of its own.
// The queue owns that thread: it starts with the queue and is joined by
// stop() or, at the latest, by the destructor. Any thread may push, a job
// too; only the queue's owner stops or destroys it, never from a job. A job
// must not throw.
class SerialQueue {
public:
    SerialQueue();
    // Stops and joins.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues `job`. False, and the job is dropped unrun, once the queue is
    // stopping or when no thread could be had for it.
    bool push(std::function<void()> job);

    // Runs `job` at once when called from one of this queue's own jobs, so
    // it keeps the turn it is in; else as push.
    bool push_or_run(std::function<void()> job);

    // Refuses new jobs, drops the waiting ones unrun, lets the running one
    // finish and joins the thread. Waiting jobs are destroyed after the join,
    // with no lock held, so what they hold goes on the calling thread.
    void stop();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs; // guarded by m_mutex
    bool m_stopping = false;                  // guarded by m_mutex
    std::thread m_thread;                     // set by the constructor; joined by stop()
};

} // namespace tasks
