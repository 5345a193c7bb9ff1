#include "shell/connection_watch.h"

#include <sys/socket.h>

#include <algorithm>

namespace shell {

namespace {

constexpr auto watch_interval = std::chrono::milliseconds(200);

} // namespace

unsigned reserved_places(unsigned connections)
{
    return std::max(1u, connections / 8);
}

ConnectionWatch::ConnectionWatch(std::chrono::seconds head, unsigned connections, Parking& parking)
    : m_head(head),
      m_connections(connections),
      m_parking(parking)
{
}

ConnectionWatch::~ConnectionWatch()
{
    stop();
}

void ConnectionWatch::start()
{
    m_thread = std::thread([this] { run(); });
}

void ConnectionWatch::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ConnectionWatch::started(MHD_Connection* connection, int fd)
{
    std::lock_guard lock(m_mutex);
    make_room_locked();
    m_tracked[connection] = Tracked{fd, false, Clock::now() + m_head, false, ++m_seen};
}

// Near the limit, the oldest connection that is in no request is cut:
// connections that send nothing cannot keep a new request out until their
// head time runs out.
void ConnectionWatch::make_room_locked()
{
    size_t live = 0;
    Tracked* oldest = nullptr;
    for (auto& [connection, t] : m_tracked) {
        if (t.cut)
            continue;
        ++live;
        if (!t.in_request && t.fd >= 0 && (!oldest || t.order < oldest->order))
            oldest = &t;
    }
    if (live + reserved_places(m_connections) < m_connections || !oldest)
        return;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->cut = true;
}

void ConnectionWatch::closed(MHD_Connection* connection)
{
    std::lock_guard lock(m_mutex);
    m_tracked.erase(connection);
}

void ConnectionWatch::request_started(MHD_Connection* connection)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_tracked.find(connection); it != m_tracked.end())
        it->second.in_request = true;
}

void ConnectionWatch::request_completed(MHD_Connection* connection)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_tracked.find(connection); it != m_tracked.end()) {
        it->second.in_request = false;
        it->second.deadline = Clock::now() + m_head;
    }
}

void ConnectionWatch::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, watch_interval);
        auto now = Clock::now();
        for (auto& [connection, t] : m_tracked) {
            if (!t.in_request && !t.cut && now >= t.deadline && t.fd >= 0) {
                // The server thread sees the end of input and closes it; the
                // descriptor stays valid until that notice.
                ::shutdown(t.fd, SHUT_RDWR);
                t.cut = true;
            }
        }
        lock.unlock();
        m_parking.wake_abandoned();
        lock.lock();
    }
}

} // namespace shell
