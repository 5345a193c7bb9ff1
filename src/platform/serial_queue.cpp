/*
 * Runs pushed jobs one at a time on a worker thread that the constructor starts and stop() joins.
 * push appends under m_mutex and wakes the worker; run waits for a job or for stopping, takes the
 * front job and calls it with the lock released, so a job may push without deadlock. A
 * thread-local pointer records which queue's job is running, which push_or_run reads.
 */
#include "platform/serial_queue.h"

#include <system_error>

namespace tasks {

namespace {

// The queue whose job this thread runs, if any.
thread_local const SerialQueue* t_running_queue = nullptr;

} // namespace

SerialQueue::SerialQueue()
{
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: the queue refuses every job rather than holding them.
        m_stopping = true;
    }
}

SerialQueue::~SerialQueue()
{
    stop();
}

bool SerialQueue::push(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_ready.notify_one();
    return true;
}

bool SerialQueue::push_or_run(std::function<void()> job)
{
    if (t_running_queue != this)
        return push(std::move(job));
    job();
    return true;
}

void SerialQueue::stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
    }
    m_ready.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SerialQueue::run()
{
    t_running_queue = this;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            // Stopping wins over waiting jobs, so once stop() sets the flag no further job starts,
            // even if some were pushed before it.
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace tasks
