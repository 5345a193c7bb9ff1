#include "shell/connection_watch.h"

#include "platform/clocks.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace shell {

namespace {

constexpr auto watch_interval = std::chrono::milliseconds(200);

// A connection this young may not have been read yet: in a burst, the
// server accepts many before it reads the first, and what they sent waits in
// the socket.
constexpr auto settling = watch_interval;

// Bytes the client sent that the server has not read yet: the wait is the
// server's, not the client's.
bool unread_input(int fd)
{
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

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
    auto now = clocks::now();
    m_tracked[connection] = Tracked{fd, false, now, now + m_head, false, ++m_seen};
}

// Near the limit, the oldest connection that is in no request is cut:
// connections that send nothing cannot keep a new request out until their
// head time runs out. One whose request waits unread is not idle, and one
// just accepted has had no chance to be read: cutting either would lose a
// request sent whole. Cuts until the kept places are free or no connection
// may be cut; the server takes no more than its limit meanwhile, and the
// watch looks again each interval.
void ConnectionWatch::make_room_locked()
{
    size_t live =
        std::count_if(m_tracked.begin(), m_tracked.end(), [](const auto& entry) { return !entry.second.cut; });
    const auto now = clocks::now();
    while (live + reserved_places(m_connections) >= m_connections) {
        Tracked* oldest = nullptr;
        for (auto& [connection, t] : m_tracked)
            if (!t.cut && !t.in_request && t.fd >= 0 && now - t.opened >= settling
                && (!oldest || t.order < oldest->order) && !unread_input(t.fd))
                oldest = &t;
        if (!oldest)
            return;
        ::shutdown(oldest->fd, SHUT_RDWR);
        oldest->cut = true;
        --live;
    }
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
        it->second.deadline = clocks::now() + m_head;
    }
}

void ConnectionWatch::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, watch_interval);
        auto now = clocks::now();
        for (auto& [connection, t] : m_tracked) {
            if (!t.in_request && !t.cut && now >= t.deadline && t.fd >= 0 && !unread_input(t.fd)) {
                // The server thread sees the end of input and closes it; the
                // descriptor stays valid until that notice.
                ::shutdown(t.fd, SHUT_RDWR);
                t.cut = true;
            }
        }
        make_room_locked();
        lock.unlock();
        m_parking.wake_abandoned();
        lock.lock();
    }
}

} // namespace shell
