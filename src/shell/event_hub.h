#pragma once

#include "platform/json.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Fans events out to every open event stream of the loopback shell, each in
// emit order. Callable from any thread.
class EventHub {
public:
    class Subscription {
    public:
        // The next line (`{"event":…,"payload":…}`), or none after `timeout`
        // or once the hub is closed.
        std::optional<std::string> next(std::chrono::milliseconds timeout);

    private:
        friend class EventHub;
        std::mutex m_mutex;
        std::condition_variable m_ready;
        std::deque<std::string> m_lines; // guarded by m_mutex
        bool m_closed = false;           // guarded by m_mutex
    };

    std::shared_ptr<Subscription> subscribe();
    void unsubscribe(const std::shared_ptr<Subscription>&);
    void emit(const std::string& event, const ojson& payload);
    void close();

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Subscription>> m_subscriptions; // guarded by m_mutex
};

} // namespace shell
