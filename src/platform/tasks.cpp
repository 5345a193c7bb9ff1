#include "platform/tasks.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace tasks {

namespace {

thread_local Group* t_current = nullptr;
std::atomic<bool> g_closing{false};

// Made at first use and never closed: waits on any thread may watch it until
// the process ends.
int closing_descriptor()
{
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

} // namespace

Group::Group()
    : m_stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Group::~Group()
{
    stop();
    join();
}

Group* Group::current()
{
    return t_current;
}

bool Group::spawn(std::function<void()> work)
{
    std::unique_lock lock(m_mutex);
    join_finished(lock);
    if (m_stopping)
        return false;
    auto slot = m_running.emplace(m_running.end());
    try {
        // The task takes the lock before it moves its own slot, so the slot
        // holds the thread by then.
        *slot = std::thread([this, slot, work = std::move(work)] {
            t_current = this;
            try {
                work();
            } catch (...) {
            }
            std::lock_guard done(m_mutex);
            m_finished.splice(m_finished.end(), m_running, slot);
            m_changed.notify_all();
        });
    } catch (const std::system_error&) {
        m_running.erase(slot);
        return false;
    }
    return true;
}

void Group::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_stop_fd.get() >= 0) {
        uint64_t one = 1;
        (void)!::write(m_stop_fd.get(), &one, sizeof one);
    }
}

bool Group::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

bool Group::wait_for(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, duration, [&] { return m_stopping; });
}

void Group::join()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_running.empty(); });
    join_finished(lock);
}

// Joins threads whose task has returned; they only have their last few
// instructions left, so this does not wait long. Joined without the lock,
// which they may still be releasing.
void Group::join_finished(std::unique_lock<std::mutex>& lock)
{
    std::list<std::thread> done;
    done.splice(done.end(), m_finished);
    lock.unlock();
    for (auto& thread : done)
        thread.join();
    lock.lock();
}

void close_process()
{
    g_closing.store(true, std::memory_order_relaxed);
    if (int fd = closing_descriptor(); fd >= 0) {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
}

int closing_fd()
{
    return closing_descriptor();
}

bool stop_requested()
{
    if (g_closing.load(std::memory_order_relaxed))
        return true;
    Group* group = t_current;
    return group && group->stopping();
}

} // namespace tasks
