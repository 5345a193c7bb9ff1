#include "core/proc.h"

#include "core/cancel.h"
#include "core/core_texts.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;
using FilterFunction = std::optional<std::string> (*)(std::string_view);

// A started child: its marker token and, where the kernel has them, a
// descriptor that wakes a poll when it ends.
struct Started {
    pid_t pid = -1;
    std::string token;
    process::Fd pidfd;
    process::Fd out;
    process::Fd err;
};

// What one read of an output pipe takes at most, and what each pipe is
// asked to hold.
constexpr size_t pipe_block = size_t(1) << 17;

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
    options.pipe_bytes = pipe_block;
    auto child = process::spawn(command.argv, options);
    if (!child)
        return fail(child.error().reason);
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

// The wait until `until`, at most `cap`.
std::chrono::milliseconds wait_until(Clock::time_point until, Clock::duration cap = std::chrono::hours(1))
{
    auto left = std::min<Clock::duration>(until - Clock::now(), cap);
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

// Appends to a capture that may grow to hundreds of megabytes; one that runs
// out of memory is marked broken and takes nothing more.
void append_capture(std::string& capture, bool& broken, std::string_view bytes)
{
    if (broken)
        return;
    try {
        process::reserve_output(capture, capture.size() + bytes.size());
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
        auto n = process::read_some(m_fd.get(), m_buffer.data() + m_used, m_buffer.size() - m_used);
        if (!n)
            return;
        m_now = now;
        if (*n == 0) {
            if (m_used > 0)
                lines(std::string_view(m_buffer.data(), m_used), true);
            m_used = 0;
            m_fd.reset();
            return;
        }
        size_t scanned = m_used;
        m_used += *n;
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
    static constexpr size_t block_size = pipe_block;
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
    std::optional<process::Ended> exit;
    Clock::time_point readers_deadline;
    auto ended = [&](process::Ended info) {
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
            auto info = process::peek_exit(pid, process::Wait::Block);
            if (!info || !*info)
                return give_up(info ? std::string(std::strerror(ECHILD)) : info.error());
            ended(**info);
            continue;
        }
        process::Watch watches[4];
        size_t count = 0;
        process::Watch *child_ended = nullptr, *stopped = nullptr, *out_ready = nullptr, *err_ready = nullptr;
        if (!exit && child.pidfd.get() >= 0)
            (child_ended = &watches[count++])->fd = child.pidfd.get();
        if (!exit && stop_fd >= 0)
            (stopped = &watches[count++])->fd = stop_fd;
        if (out.open())
            (out_ready = &watches[count++])->fd = out.fd();
        if (err.open())
            (err_ready = &watches[count++])->fd = err.fd();
        auto timeout = exit ? wait_until(readers_deadline)
                            : wait_until(deadline,
                                         child.pidfd.get() >= 0 ? Clock::duration(std::chrono::hours(1))
                                                                : Clock::duration(timing.poll_interval));
        if (auto waited = process::wait_ready(std::span(watches, count), timeout); !waited)
            return give_up(waited.error());
        const auto now = Clock::now();
        if (stopped && stopped->ready) {
            end_run(child);
            stop_fd = -1; // it stays readable; the child's end wakes us next
        }
        if (out_ready && out_ready->ready)
            out.read(now);
        if (err_ready && err_ready->ready)
            err.read(now);
        if (!exit && (!child_ended || child_ended->ready)) {
            auto info = process::peek_exit(pid, process::Wait::Poll);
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

    result.success = !timed_out && exit->exit_code == 0;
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
        auto info = process::peek_exit(child.pid, process::Wait::Poll);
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
        process::Watch watches[2];
        size_t count = 0;
        if (child.pidfd.get() >= 0)
            watches[count++].fd = child.pidfd.get();
        process::Watch* stopped = nullptr;
        if (stop_fd >= 0)
            (stopped = &watches[count++])->fd = stop_fd;
        auto timeout = wait_until(
            deadline, child.pidfd.get() >= 0 ? Clock::duration(std::chrono::hours(1)) : Clock::duration(poll_interval));
        if (auto waited = process::wait_ready(std::span(watches, count), timeout); !waited)
            return end_and_fail(waited.error());
        if (stopped && stopped->ready)
            return end_and_fail(core::texts::app_closing);
    }
}

} // namespace proc
