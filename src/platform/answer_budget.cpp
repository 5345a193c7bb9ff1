/*
 * Implements a first-come, first-served byte budget. take queues a ticket under the mutex and
 * waits on the condition variable until that ticket is at the front and its bytes fit. It then
 * hands back a Share that returns the bytes when destroyed or assigned over. A thread-local slot
 * carries one share from the command that built an answer to the code that sends it.
 */
#include "platform/answer_budget.h"

#include "platform/http.h"
#include "platform/tasks.h"

#include <algorithm>
#include <utility>

namespace answer_budget {

namespace {

// How often a waiting taker looks whether the application is closing.
constexpr auto stop_check = std::chrono::milliseconds(100);

// Destroyed when its thread ends, which gives back any share still held there.
thread_local Share t_kept;

} // namespace

Share::~Share()
{
    give_back();
}

Share::Share(Share&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)),
      m_bytes(std::exchange(other.m_bytes, 0))
{
}

Share& Share::operator=(Share&& other) noexcept
{
    if (this != &other) {
        give_back();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void Share::give_back()
{
    if (m_budget)
        m_budget->give_back(m_bytes);
    m_budget = nullptr;
    m_bytes = 0;
}

Result<Share> Budget::take(size_t bytes, std::chrono::milliseconds wait)
{
    // Capped at the total so a request larger than the budget waits for all of it rather than
    // forever; for example, 300 MiB becomes 256 MiB.
    bytes = std::min(bytes, m_total);
    if (bytes == 0)
        return Share();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(m_mutex);
    const uint64_t ticket = m_next_ticket++;
    m_line.push_back(ticket);
    while (m_line.front() != ticket || m_used + bytes > m_total) {
        const bool stopping = tasks::stop_requested();
        const auto now = std::chrono::steady_clock::now();
        if (stopping || now >= deadline) {
            m_line.erase(std::find(m_line.begin(), m_line.end(), ticket));
            // The one behind may be first now.
            m_changed.notify_all();
            return fail(std::string(stopping ? http::cancelled_text : busy));
        }
        // Wakes at least every 100 ms so a close request or the deadline is noticed even when
        // nobody gives bytes back.
        m_changed.wait_until(lock, std::min(deadline, now + stop_check));
    }
    m_line.pop_front();
    m_used += bytes;
    // The next in line may fit beside this one.
    m_changed.notify_all();
    return Share(this, bytes);
}

size_t Budget::in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_used;
}

size_t Budget::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_line.size();
}

void Budget::give_back(size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_used -= bytes;
    m_changed.notify_all();
}

Budget& answers()
{
    // Never destroyed: a share may still be given back as the process ends.
    static Budget& budget = *new Budget(total);
    return budget;
}

void keep_until_sent(Share share)
{
    t_kept = std::move(share);
}

Share take_kept()
{
    return std::move(t_kept);
}

} // namespace answer_budget
