/*
 * Keeps the set of suspended microhttpd connections under one mutex. The server thread parks a
 * connection while it waits, and any answering or waking thread resumes it, taking it out of the
 * set first, so each suspend meets one resume. Once closed, nothing parks and every parked
 * connection is resumed; finished marks an exchange done, so later answers and wakes leave its
 * connection alone.
 */
#include "shell/parking.h"

#include <microhttpd.h>

#include <poll.h>

#include <vector>

namespace shell {

bool Parking::park(const std::shared_ptr<Exchange>& ex)
{
    std::lock_guard lock(m_mutex);
    return park_locked(ex);
}

std::pair<unsigned, bridge::Envelope> Parking::take_answer(const std::shared_ptr<Exchange>& ex)
{
    std::lock_guard lock(m_mutex);
    // The answer is moved out, while the status is left in place.
    return {ex->status, std::move(ex->answer)};
}

Parking::Stream Parking::read_events(const std::shared_ptr<Exchange>& ex, char* buffer, size_t max, size_t& copied)
{
    std::lock_guard lock(m_mutex);
    if (ex->gone)
        return Stream::Gone;
    switch (ex->subscription->read(buffer, max, copied)) {
    case EventHub::Subscription::Read::Some:
        return Stream::Some;
    case EventHub::Subscription::Read::Ended:
        return Stream::Ended;
    case EventHub::Subscription::Read::Nothing:
        break;
    }
    // Once closed, nothing is suspended and the stream reports Ended instead of Waiting.
    return park_locked(ex) ? Stream::Waiting : Stream::Ended;
}

bool Parking::is_open()
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

void Parking::answer(const std::shared_ptr<Exchange>& ex, unsigned status, bridge::Envelope text)
{
    std::lock_guard lock(m_mutex);
    // A request that already completed keeps its exchange untouched, and the late answer is
    // dropped.
    if (ex->done)
        return;
    ex->status = status;
    ex->answer = std::move(text);
    unpark_locked(ex);
}

void Parking::wake(const std::shared_ptr<Exchange>& ex)
{
    std::lock_guard lock(m_mutex);
    unpark_locked(ex);
}

void Parking::finished(const std::shared_ptr<Exchange>& ex)
{
    std::lock_guard lock(m_mutex);
    ex->done = true;
    if (ex->parked) {
        ex->parked = false;
        m_parked.erase(ex);
    }
}

void Parking::wake_abandoned()
{
    std::lock_guard lock(m_mutex);
    if (m_parked.empty())
        return;
    // Copied into a vector, so the pollfd array and the exchanges share indices.
    std::vector<std::shared_ptr<Exchange>> parked(m_parked.begin(), m_parked.end());
    std::vector<pollfd> fds;
    for (const auto& ex : parked)
        fds.push_back(pollfd{ex->fd, POLLRDHUP, 0});
    // A zero timeout only samples the sockets; an error or no event leaves every connection
    // parked.
    if (::poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i) {
        // A hang-up, error or invalid descriptor marks the exchange gone, so its next read_events
        // reports Gone.
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
            parked[i]->gone = true;
            unpark_locked(parked[i]);
        }
    }
}

void Parking::close()
{
    std::lock_guard lock(m_mutex);
    m_open = false;
    for (const auto& ex : m_parked) {
        ex->parked = false;
        MHD_resume_connection(ex->connection);
    }
    m_parked.clear();
}

bool Parking::park_locked(const std::shared_ptr<Exchange>& ex)
{
    if (!m_open)
        return false;
    MHD_suspend_connection(ex->connection);
    ex->parked = true;
    m_parked.insert(ex);
    return true;
}

void Parking::unpark_locked(const std::shared_ptr<Exchange>& ex)
{
    if (!ex->parked || ex->done)
        return;
    ex->parked = false;
    m_parked.erase(ex);
    MHD_resume_connection(ex->connection);
}

} // namespace shell
