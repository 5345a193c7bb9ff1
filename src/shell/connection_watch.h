#pragma once

#include "shell/parking.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

struct MHD_Connection;

namespace shell {

// The places kept for requests (the page's) when connections that send
// nothing, or event streams, would take all the others.
unsigned reserved_places(unsigned connections);

// The loopback server's connections as seen from a thread of their own, so
// that none holds a place for long: it cuts a connection that sent no
// complete head in time, near the limit the oldest one in no request, and
// wakes parked ones whose client left. The server's thread reports each
// connection and request through the calls below; a cut connection is shut
// down, and the server's thread sees the end of input and closes it.
class ConnectionWatch {
public:
    // `head`: from connecting, or from the previous answer on a kept-alive
    // connection, to a complete request head. `connections`: the server's
    // limit.
    ConnectionWatch(std::chrono::seconds head, unsigned connections, Parking& parking);
    // Stops first when still watching.
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Starts the watching thread; stop() joins it. The owner's thread only.
    void start();
    void stop();

    // Server thread. `fd` stays valid until closed().
    void started(MHD_Connection* connection, int fd);
    void closed(MHD_Connection* connection);
    void request_started(MHD_Connection* connection);
    void request_completed(MHD_Connection* connection);

private:
    using Clock = std::chrono::steady_clock;

    // A connection as the watch sees it.
    struct Tracked {
        int fd = -1;
        bool in_request = false;
        Clock::time_point opened;
        Clock::time_point deadline; // for a complete head, while not in a request
        bool cut = false;
        uint64_t order = 0; // when it came, among all connections
    };

    void run();
    // Caller holds m_mutex.
    void make_room_locked();

    const std::chrono::seconds m_head;
    const unsigned m_connections;
    Parking& m_parking;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;                                // guarded by m_mutex
    std::unordered_map<MHD_Connection*, Tracked> m_tracked; // guarded by m_mutex
    uint64_t m_seen = 0;                                    // guarded by m_mutex
    std::thread m_thread;                                   // started by start(), joined by stop()
};

} // namespace shell
