#pragma once

#include "platform/json.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

// Fans events out to every open event stream of the loopback shell, each in
// emit order. Callable from any thread.
class EventHub {
public:
    // One stream's pending bytes. Nothing blocks: the stream reads what is
    // there and is told through `on_ready` when more arrives.
    class Subscription {
    public:
        enum class Read { Some, Nothing, Ended };
        // Copies up to `max` pending bytes (lines may be split across reads)
        // into `out` and sets `copied`. Ended once the hub is closed and
        // every line was read, or when the reader fell too far behind.
        Read read(char* out, size_t max, size_t& copied);

    private:
        friend class EventHub;
        void push(const std::string& line);
        void end();

        std::function<void()> m_on_ready; // called with no lock of the hub held
        std::mutex m_mutex;
        std::string m_pending; // guarded by m_mutex
        size_t m_offset = 0;   // guarded by m_mutex; bytes of m_pending already read
        bool m_ended = false;  // guarded by m_mutex
    };

    // A reader that leaves this much unread is cut off rather than letting
    // it grow the process without bound.
    static constexpr size_t max_pending = 32u << 20;

    // `on_ready` runs on the emitting thread after every line and once at
    // close, with no hub lock held.
    std::shared_ptr<Subscription> subscribe(std::function<void()> on_ready);
    void unsubscribe(const std::shared_ptr<Subscription>&);
    void emit(const std::string& event, const json& payload);
    // Ends every stream, present and future.
    void close();

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Subscription>> m_subscriptions; // guarded by m_mutex
    bool m_closed = false;                                      // guarded by m_mutex
};

} // namespace shell
