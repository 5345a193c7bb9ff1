/*
 * Each emitted event is serialised once into a JSON line and appended to every subscription's
 * pending buffer under the hub lock. Each subscriber's `on_ready` then runs outside that lock.
 * Readers drain their own buffer without blocking. A reader that would exceed `max_pending` loses
 * its buffer and is ended. After `close`, every subscription, including later ones, reports Ended
 * once drained.
 */
#include "shell/event_hub.h"

#include <algorithm>
#include <cstring>

namespace shell {

EventHub::Subscription::Read EventHub::Subscription::read(char* out, size_t max, size_t& copied)
{
    std::lock_guard lock(m_mutex);
    // `m_offset` never passes `m_pending.size()`, so this counts unread bytes: 10 pending, offset
    // 4, max 100 gives 6.
    copied = std::min(max, m_pending.size() - m_offset);
    if (copied == 0)
        return m_ended ? Read::Ended : Read::Nothing;
    std::memcpy(out, m_pending.data() + m_offset, copied);
    m_offset += copied;
    // Resetting once everything is read keeps the buffer from growing with lines already
    // delivered.
    if (m_offset == m_pending.size()) {
        m_pending.clear();
        m_offset = 0;
    }
    return Read::Some;
}

void EventHub::Subscription::push(const std::string& line)
{
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return;
    // Only unread bytes count: 31 MiB unread plus a 2 MiB line passes the 32 MiB limit and ends
    // the stream.
    if (m_pending.size() - m_offset + line.size() > max_pending) {
        // Dropping lines would break emit order; ending the stream does not.
        m_pending.clear();
        m_offset = 0;
        m_ended = true;
    } else {
        m_pending += line;
    }
}

void EventHub::Subscription::end()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(std::function<void()> on_ready)
{
    auto subscription = std::make_shared<Subscription>();
    subscription->m_on_ready = std::move(on_ready);
    std::lock_guard lock(m_mutex);
    // A subscriber arriving after close is never stored, so nothing calls its `on_ready`; its
    // first read returns Ended.
    if (m_closed)
        subscription->m_ended = true;
    else
        m_subscriptions.push_back(subscription);
    return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_subscriptions, subscription);
}

void EventHub::emit(const std::string& event, const json& payload)
{
    // Serialised once; the hub lock orders lines the same for every stream.
    json line;
    line["event"] = event;
    line["payload"] = payload;
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::vector<std::shared_ptr<Subscription>> woken;
    {
        std::lock_guard lock(m_mutex);
        for (auto& s : m_subscriptions)
            s->push(text);
        // The copy lets callbacks run unlocked while an unsubscribe changes the list; the shared
        // pointers keep each subscription alive.
        woken = m_subscriptions;
    }
    // Outside the hub lock, so a reader's wake-up never waits on another emit.
    for (auto& s : woken)
        s->m_on_ready();
}

void EventHub::close()
{
    std::vector<std::shared_ptr<Subscription>> ended;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        ended.swap(m_subscriptions);
        for (auto& s : ended)
            s->end();
    }
    for (auto& s : ended)
        s->m_on_ready();
}

} // namespace shell
