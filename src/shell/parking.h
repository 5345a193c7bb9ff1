#pragma once

#include "shell/exchange.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace shell {

// The loopback server's suspended connections and who may wake them.
// Shared with every thread that answers, so a command finishing after the
// server stopped finds it closed and touches no connection. Its one mutex
// guards its own fields and each exchange's parking fields.
class Parking {
public:
    // Server thread: suspends the connection until an answer or a wake-up.
    // False once closed.
    bool park(const std::shared_ptr<Exchange>& ex);

    // Server thread: the answer set for a woken connection, taken out of
    // it; status 0 when it was woken without one.
    std::pair<unsigned, bridge::Envelope> take_answer(const std::shared_ptr<Exchange>& ex);

    enum class Stream { Some, Waiting, Ended, Gone };

    // Server thread, for an event stream: copies what its subscription has
    // into `buffer`, or with nothing to copy suspends the connection until
    // the hub wakes it. Both under the one lock, so a line the hub adds
    // between them still wakes it. Ended once closed.
    Stream read_events(const std::shared_ptr<Exchange>& ex, char* buffer, size_t max, size_t& copied);

    // Any thread: false once closed.
    bool is_open();

    // Any thread: sets the answer and wakes the connection, unless its
    // request has completed.
    void answer(const std::shared_ptr<Exchange>& ex, unsigned status, bridge::Envelope text);

    // Any thread.
    void wake(const std::shared_ptr<Exchange>& ex);

    // Server thread, when the request completes.
    void finished(const std::shared_ptr<Exchange>& ex);

    // Wakes every parked connection whose client has hung up.
    void wake_abandoned();

    // Wakes everything and parks nothing more: the server is stopping.
    void close();

private:
    // False once closed. Caller holds m_mutex.
    bool park_locked(const std::shared_ptr<Exchange>& ex);
    // Caller holds m_mutex.
    void unpark_locked(const std::shared_ptr<Exchange>& ex);

    std::mutex m_mutex;
    bool m_open = true;                                     // guarded by m_mutex
    std::unordered_set<std::shared_ptr<Exchange>> m_parked; // guarded by m_mutex
};

} // namespace shell
