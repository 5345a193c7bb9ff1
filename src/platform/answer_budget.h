#pragma once

#include "platform/result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

// The memory that answers carrying files (pictures in base64, read from
// disk) hold together, process-wide. Such an answer takes its share before
// it reads anything and gives it back once it has been sent, so however many
// requests arrive at once and however large their files, their answers never
// hold more than the budget; beyond it an answer waits its turn, for a
// bounded time.
namespace answer_budget {

// What every answer carrying files may hold at once: a dozen of the largest
// thumbnails, or two answers that gather many files.
inline constexpr size_t total = 256u << 20;
// The files one answer gathers (screenshots, post images) carry at most
// this many bytes together; those beyond are left out, and the answer says
// which.
inline constexpr size_t gathered_limit = 64u << 20;
// How long an answer waits for others to be sent before it gives up.
inline constexpr std::chrono::seconds longest_wait{30};

// The answer of one that waited its longest.
inline constexpr std::string_view busy = "Too many pictures are on their way at once; try again in a moment.";

class Budget;

// Bytes of a budget, given back when the share goes. Empty by default.
class Share {
public:
    Share() = default;
    ~Share();
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    size_t bytes() const { return m_bytes; }

private:
    friend class Budget;
    Share(Budget* budget, size_t bytes)
        : m_budget(budget),
          m_bytes(bytes)
    {
    }
    void give_back();

    Budget* m_budget = nullptr;
    size_t m_bytes = 0;
};

// A budget of bytes shared in turn: a taker waits behind every one that
// asked before it, so a large answer is never passed over for good by small
// ones. Any thread.
class Budget {
public:
    explicit Budget(size_t total)
        : m_total(total)
    {
    }
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // `bytes` of the budget (all of it when they are more), once those who
    // asked before have theirs and they fit; `busy` when that took longer
    // than `wait`, counted from the call, and http::cancelled_text as soon
    // as the application closes (tasks::stop_requested).
    Result<Share> take(size_t bytes, std::chrono::milliseconds wait = longest_wait);

    size_t in_use() const;
    // Takers waiting their turn now (tests wait for them).
    size_t waiting() const;

private:
    friend class Share;
    void give_back(size_t bytes);

    const size_t m_total;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_used = 0;           // guarded by m_mutex
    uint64_t m_next_ticket = 0;  // guarded by m_mutex
    std::deque<uint64_t> m_line; // tickets waiting, oldest first; guarded by m_mutex
};

// The process's one budget of `total` bytes.
Budget& answers();

// Hands a share from the command that made an answer to the shell that
// sends it, on the thread that made the answer: the command keeps it here
// just before it returns, and the shell takes it with the answer. A share
// kept again replaces (and gives back) one nobody took.
void keep_until_sent(Share share);
Share take_kept();

} // namespace answer_budget
