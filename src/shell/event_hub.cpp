#include "shell/event_hub.h"

#include <algorithm>

namespace shell {

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_ready.wait_for(lock, timeout, [&] { return !m_lines.empty() || m_closed; });
    if (m_lines.empty())
        return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe()
{
    auto subscription = std::make_shared<Subscription>();
    std::lock_guard lock(m_mutex);
    m_subscriptions.push_back(subscription);
    return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_subscriptions, subscription);
}

void EventHub::emit(const std::string& event, const ojson& payload)
{
    // Serialised once; the hub lock orders lines the same for every stream.
    ojson line;
    line["event"] = event;
    line["payload"] = payload;
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(m_mutex);
    for (auto& s : m_subscriptions) {
        std::lock_guard inner(s->m_mutex);
        s->m_lines.push_back(text);
        s->m_ready.notify_one();
    }
}

void EventHub::close()
{
    std::lock_guard lock(m_mutex);
    for (auto& s : m_subscriptions) {
        std::lock_guard inner(s->m_mutex);
        s->m_closed = true;
        s->m_ready.notify_all();
    }
}

} // namespace shell
