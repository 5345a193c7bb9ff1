#include "core/proc.h"

#include "core/cancel.h"
#include "core/core_texts.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;
using FilterFunction = std::optional<std::string> (*)(std::string_view);

std::string program_name(const Command& command)
{
    return command.argv.empty() ? std::string() : command.argv[0];
}

// A started child: its marker token and, where the kernel has them, a
// descriptor that wakes a poll when it ends.
struct Started {
    pid_t pid = -1;
    std::string token;
    process::Fd pidfd;
    process::Fd out;
    process::Fd err;
};

Result<Started> start(const Command& command, process::Streams streams)
{
    // A closing application starts nothing more for its tasks.
    if (auto* group = tasks::Group::current(); group && group->stopping())
        return fail(std::string(core::texts::app_closing));
    process::Options options;
    options.cwd = command.cwd;
    options.env = command.env;
    Started started;
    started.token = process::new_run_token();
    options.env.emplace_back(process::run_marker, started.token);
    options.own_group = true;
    options.streams = streams;
    auto child = process::spawn(command.argv, options);
    if (!child)
        return fail(process::failure_reason(child.error(), program_name(command)));
    started.pid = child->pid;
    started.pidfd = process::Fd(process::open_pidfd(child->pid));
    started.out = process::Fd(child->out_fd);
    started.err = process::Fd(child->err_fd);
    return started;
}

// Ends a run however far it spread: its group, then whatever carries its
// marker outside the group.
void end_run(const Started& child)
{
    process::kill_group(child.pid);
    process::kill_marked(child.token);
}

// Waits for the child to end without reaping it: while the zombie stays,
// its pid and group id cannot be reused, so a Stop that races with the end
// of the run never signals a stranger.
enum class Wait { Poll, Block };
Result<std::optional<siginfo_t>> peek_exit(pid_t pid, Wait wait)
{
    for (;;) {
        siginfo_t info{};
        int flags = WEXITED | WNOWAIT | (wait == Wait::Poll ? WNOHANG : 0);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0)
            return info.si_pid == pid ? std::optional(info) : std::nullopt;
        if (errno != EINTR)
            return fail(std::strerror(errno));
    }
}

// Milliseconds until `until` for poll(), at most `cap`.
int poll_timeout(Clock::time_point until, Clock::duration cap = std::chrono::hours(1))
{
    auto left = std::min<Clock::duration>(until - Clock::now(), cap);
    return static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

// Appends to a capture that may grow to hundreds of megabytes. Past its first
// mebibyte it reserves a gibibyte of address space at once: pages are backed
// only as they are written, so the text is not copied each time it doubles
// and the peak stays near its size. Where that much cannot be reserved, it
// grows the usual way.
void append_capture(std::string& capture, bool& broken, std::string_view bytes)
{
    if (broken)
        return;
    constexpr size_t mebibyte = size_t(1) << 20;
    constexpr size_t reservation = size_t(1) << 30;
    try {
        size_t needed = capture.size() + bytes.size();
        if (needed > capture.capacity() && needed > mebibyte && capture.capacity() < reservation) {
            try {
                capture.reserve(std::max(needed, reservation));
                // Backed in huge pages where the kernel offers them on
                // request: a fault per 2 MiB rather than per 4 KiB.
                auto begin = reinterpret_cast<uintptr_t>(capture.data());
                const uintptr_t huge = uintptr_t(2) << 20;
                uintptr_t first = (begin + huge - 1) & ~(huge - 1);
                uintptr_t last = (begin + capture.capacity()) & ~(huge - 1);
                if (last > first)
                    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
            } catch (const std::bad_alloc&) {
            }
        }
        capture.append(bytes);
    } catch (...) {
        broken = true;
    }
}

// One output pipe of a streamed child: read in large blocks, split into
// lines where they lie, every line captured, kept lines sent in batches.
class Stream {
public:
    Stream(process::Fd fd, LineFilter filter, const progress::Reporter& reporter, const StreamTiming& timing,
           std::string& capture, Clock::time_point started)
        : m_fd(std::move(fd)),
          m_filter(std::move(filter)),
          m_kind(kind_of(m_filter)),
          m_reporter(reporter),
          m_timing(timing),
          m_capture(capture),
          m_last_send(started)
    {
        // A roomier pipe lets a fast child write more per wake-up; the
        // kernel's own size stays where it refuses.
        if (m_fd.get() >= 0)
            (void)::fcntl(m_fd.get(), F_SETPIPE_SZ, int(block_size));
    }

    int fd() const { return m_fd.get(); }
    bool open() const { return m_fd.get() >= 0; }

    // Reads what the pipe holds, up to a block, and handles its whole lines.
    // At the end of the stream, or a read error, the last line without a
    // line feed is handled too and the pipe is closed.
    void read(Clock::time_point now)
    {
        if (m_buffer.size() - m_used < block_size / 2)
            m_buffer.resize(std::max(m_buffer.size() * 2, block_size));
        ssize_t n = ::read(m_fd.get(), m_buffer.data() + m_used, m_buffer.size() - m_used);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        m_now = now;
        if (n <= 0) {
            if (m_used > 0)
                lines(std::string_view(m_buffer.data(), m_used), true);
            m_used = 0;
            m_fd.reset();
            return;
        }
        size_t scanned = m_used;
        m_used += static_cast<size_t>(n);
        // Only the new bytes can hold the line feed that ends the pending line.
        const char* last_lf = static_cast<const char*>(::memrchr(m_buffer.data() + scanned, '\n', m_used - scanned));
        if (!last_lf)
            return;
        size_t whole = static_cast<size_t>(last_lf - m_buffer.data()) + 1;
        lines(std::string_view(m_buffer.data(), whole), false);
        std::memmove(m_buffer.data(), m_buffer.data() + whole, m_used - whole);
        m_used -= whole;
    }

    // The run is over: sends what the batch holds. A line still without its
    // line feed is dropped with whatever else the pipe would still bring.
    void finish()
    {
        send();
        m_fd.reset();
        if (m_broken)
            m_capture.clear();
    }

private:
    static constexpr size_t block_size = size_t(1) << 17;
    enum class Kind { Passthrough, BuildLog, Custom };

    static Kind kind_of(const LineFilter& filter)
    {
        if (auto* f = filter.target<FilterFunction>()) {
            if (*f == &passthrough)
                return Kind::Passthrough;
            if (*f == &build_log_filter)
                return Kind::BuildLog;
        }
        return Kind::Custom;
    }

    // `text` holds whole lines, each ending with a line feed, except the
    // last when `last` is set (the stream ended without one).
    void lines(std::string_view text, bool last)
    {
        // The common case, valid UTF-8 without carriage returns, goes to the
        // capture as it is, in one piece.
        bool plain = !std::memchr(text.data(), '\r', text.size()) && utf8::valid(text);
        if (plain) {
            append_capture(m_capture, m_broken, text);
            if (last)
                append_capture(m_capture, m_broken, "\n");
        }
        size_t begin = 0;
        while (begin < text.size()) {
            const char* lf = static_cast<const char*>(std::memchr(text.data() + begin, '\n', text.size() - begin));
            size_t end = lf ? static_cast<size_t>(lf - text.data()) : text.size();
            std::string_view raw = text.substr(begin, end - begin);
            begin = end + 1;
            if (plain) {
                show(raw);
                continue;
            }
            if (raw.ends_with('\r'))
                raw.remove_suffix(1);
            std::string repaired;
            std::string_view line = raw;
            if (!utf8::valid(raw)) {
                repaired = utf8::lossy(raw);
                line = repaired;
            }
            append_capture(m_capture, m_broken, line);
            append_capture(m_capture, m_broken, "\n");
            show(line);
        }
    }

    void show(std::string_view line)
    {
        switch (m_kind) {
        case Kind::Passthrough:
            keep(line);
            return;
        case Kind::BuildLog:
            if (build_log_filter(line))
                keep(line);
            return;
        case Kind::Custom:
            try {
                if (auto kept = m_filter(line))
                    keep(*kept);
            } catch (...) {
                // A filter that fails on a line shows nothing for it; the
                // pipe is still read to its end.
            }
            return;
        }
    }

    // The clock is read once per block, not per line.
    void keep(std::string_view text)
    {
        try {
            if (m_batch.capacity() < m_timing.batch_bytes)
                m_batch.reserve(2 * m_timing.batch_bytes);
            if (!m_batch.empty())
                m_batch += '\n';
            m_batch += text;
        } catch (...) {
            return; // out of memory: this line is not shown
        }
        if (m_batch.size() >= m_timing.batch_bytes || m_now - m_last_send >= m_timing.batch_interval) {
            send();
            m_last_send = m_now;
        }
    }

    void send()
    {
        if (m_batch.empty())
            return;
        try {
            m_reporter.log(std::move(m_batch));
        } catch (...) {
        }
        m_batch = std::string();
    }

    process::Fd m_fd;
    LineFilter m_filter;
    Kind m_kind;
    const progress::Reporter& m_reporter;
    const StreamTiming& m_timing;
    std::string& m_capture;
    bool m_broken = false;
    std::vector<char> m_buffer;
    size_t m_used = 0;
    std::string m_batch;
    Clock::time_point m_last_send;
    Clock::time_point m_now;
};

} // namespace

std::optional<std::string> passthrough(std::string_view line)
{
    return std::string(line);
}

std::optional<std::string> build_log_filter(std::string_view line)
{
    for (std::string_view needle : {"error:", "warning:", "BUILD "})
        if (line.find(needle) != std::string_view::npos)
            return std::string(line);
    return std::nullopt;
}

Result<StreamingResult> run_streaming(const Command& command, progress::SharedReporter reporter,
                                      LineFilter stdout_filter, const StreamTiming& timing)
{
    Started child = TRY(start(command, process::Streams::Piped));
    const pid_t pid = child.pid;
    const std::string key = reporter->key;
    cancel::register_pid(key, static_cast<uint32_t>(pid), child.token);
    // A Stop after the caller's last look, but before this child was
    // registered, killed nothing; registered first and looked at second, it
    // cannot slip between.
    if (reporter->stops_seen && cancel::stop_count(key) > *reporter->stops_seen)
        end_run(child);

    StreamingResult result;
    const auto started = Clock::now();
    Stream out(std::move(child.out), std::move(stdout_filter), *reporter, timing, result.out, started);
    Stream err(std::move(child.err), LineFilter(passthrough), *reporter, timing, result.err, started);
    auto* group = tasks::Group::current();
    int stop_fd = group ? group->stop_fd() : -1;

    const auto deadline = started + timing.budget;
    bool timed_out = false;
    std::optional<siginfo_t> exit;
    Clock::time_point readers_deadline;
    auto ended = [&](siginfo_t info) {
        exit = info;
        readers_deadline = Clock::now() + timing.reader_wait;
    };
    auto give_up = [&](const std::string& error) -> Result<StreamingResult> {
        end_run(child);
        cancel::unregister_pid(key, static_cast<uint32_t>(pid));
        process::reap(pid, nullptr);
        return fail(error);
    };

    for (;;) {
        if (exit && ((!out.open() && !err.open()) || Clock::now() >= readers_deadline))
            break;
        if (!exit && Clock::now() >= deadline) {
            end_run(child);
            timed_out = true;
            auto info = peek_exit(pid, Wait::Block);
            if (!info || !*info)
                return give_up(info ? std::string(std::strerror(ECHILD)) : info.error());
            ended(**info);
            continue;
        }
        pollfd fds[4];
        nfds_t count = 0;
        int child_at = -1, stop_at = -1, out_at = -1, err_at = -1;
        if (!exit && child.pidfd.get() >= 0)
            fds[child_at = int(count++)] = {child.pidfd.get(), POLLIN, 0};
        if (!exit && stop_fd >= 0)
            fds[stop_at = int(count++)] = {stop_fd, POLLIN, 0};
        if (out.open())
            fds[out_at = int(count++)] = {out.fd(), POLLIN, 0};
        if (err.open())
            fds[err_at = int(count++)] = {err.fd(), POLLIN, 0};
        int timeout = exit ? poll_timeout(readers_deadline)
                           : poll_timeout(deadline,
                                          child.pidfd.get() >= 0 ? Clock::duration(std::chrono::hours(1))
                                                                 : Clock::duration(timing.poll_interval));
        int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return give_up(std::strerror(errno));
        }
        const auto now = Clock::now();
        if (stop_at >= 0 && fds[stop_at].revents) {
            end_run(child);
            stop_fd = -1; // it stays readable; the child's end wakes us next
        }
        if (out_at >= 0 && fds[out_at].revents)
            out.read(now);
        if (err_at >= 0 && fds[err_at].revents)
            err.read(now);
        if (!exit && (child_at < 0 || fds[child_at].revents)) {
            auto info = peek_exit(pid, Wait::Poll);
            if (!info)
                return give_up(info.error());
            if (*info)
                ended(**info);
        }
    }

    // What a process left holding the pipes writes from here on is dropped:
    // nothing of this run is touched after it returns.
    out.finish();
    err.finish();
    cancel::unregister_pid(key, static_cast<uint32_t>(pid));
    process::reap(pid, nullptr);
    process::reap_orphans();

    result.success = !timed_out && exit->si_code == CLD_EXITED && exit->si_status == 0;
    if (timed_out)
        result.err += core::texts::step_ran_too_long;
    return result;
}

Result<ExitStatus> run_bounded(const Command& command, std::chrono::milliseconds budget,
                               std::chrono::milliseconds poll_interval)
{
    Started child = TRY(start(command, process::Streams::Inherited));
    auto* group = tasks::Group::current();
    const int stop_fd = group ? group->stop_fd() : -1;
    const auto deadline = Clock::now() + budget;
    auto end_and_fail = [&](std::string_view error) -> Result<ExitStatus> {
        end_run(child);
        process::reap(child.pid, nullptr);
        process::reap_orphans();
        return fail(std::string(error));
    };
    for (;;) {
        auto info = peek_exit(child.pid, Wait::Poll);
        if (!info)
            return fail(info.error());
        if (*info) {
            int status = 0;
            process::reap(child.pid, &status);
            process::reap_orphans();
            return ExitStatus{process::exit_code_of(status)};
        }
        if (Clock::now() >= deadline)
            return end_and_fail(core::texts::step_over_budget);
        pollfd fds[2];
        nfds_t count = 0;
        if (child.pidfd.get() >= 0)
            fds[count++] = {child.pidfd.get(), POLLIN, 0};
        int stop_at = -1;
        if (stop_fd >= 0)
            fds[stop_at = int(count++)] = {stop_fd, POLLIN, 0};
        int timeout = poll_timeout(
            deadline, child.pidfd.get() >= 0 ? Clock::duration(std::chrono::hours(1)) : Clock::duration(poll_interval));
        if (::poll(fds, count, timeout) < 0 && errno != EINTR)
            return end_and_fail(std::strerror(errno));
        if (stop_at >= 0 && fds[stop_at].revents)
            return end_and_fail(core::texts::app_closing);
    }
}

} // namespace proc
