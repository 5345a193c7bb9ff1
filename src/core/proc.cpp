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

// What one read of an output pipe takes at most, and what each pipe is
// asked to hold.
constexpr size_t pipe_block = size_t(1) << 17;

// Starts a step in a process group of its own, marked for Stop.
Result<process::Runner> start(const Command& command, process::Streams streams)
{
    // Nothing starts once the application is closing, nor on the thread of
    // a task group that is stopping.
    if (tasks::stop_requested())
        return fail(std::string(core::texts::app_closing));
    process::Options options;
    options.cwd = command.cwd;
    options.env = command.env;
    options.run_token = process::new_run_token();
    options.own_group = true;
    options.streams = streams;
    options.pipe_bytes = pipe_block;
    auto runner = process::Runner::start(command.argv, options);
    if (!runner)
        return fail(runner.error().reason);
    return std::move(*runner);
}

// Appends to a capture that may grow to hundreds of megabytes; one that runs
// out of memory is marked broken and takes nothing more.
void append_capture(std::string& capture, bool& broken, std::string_view bytes)
{
    if (!broken && !process::append_output(capture, bytes))
        broken = true;
}

// One output pipe of a streamed child: read in large blocks, split into
// lines where they lie, every line captured, kept lines sent in batches.
class Stream {
public:
    Stream(LineFilter filter, const progress::Reporter& reporter, const StreamTiming& timing, std::string& capture,
           Clock::time_point started)
        : m_filter(std::move(filter)),
          m_kind(kind_of(m_filter)),
          m_reporter(reporter),
          m_timing(timing),
          m_capture(capture),
          m_last_send(started)
    {
    }

    // Where the next read goes: the free end of the buffer, grown to keep
    // at least half a block free.
    std::span<char> room()
    {
        if (m_buffer.size() - m_used < block_size / 2)
            m_buffer.resize(std::max(m_buffer.size() * 2, block_size));
        return std::span(m_buffer).subspan(m_used);
    }

    // `size` bytes arrived in room(): its whole lines are handled. At the end
    // of the stream (0), the last line without a line feed is handled too.
    void received(size_t size)
    {
        m_now = Clock::now();
        if (size == 0) {
            if (m_used > 0)
                lines(std::string_view(m_buffer.data(), m_used), true);
            m_used = 0;
            return;
        }
        size_t scanned = m_used;
        m_used += size;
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

// Hands each stream's chunks to its Stream.
class StreamPair : public process::Reader {
public:
    StreamPair(Stream& out, Stream& err)
        : m_out(out),
          m_err(err)
    {
    }
    std::span<char> room(process::Stream which) override { return of(which).room(); }
    void received(process::Stream which, size_t size) override { of(which).received(size); }

private:
    Stream& of(process::Stream which) { return which == process::Stream::Out ? m_out : m_err; }
    Stream& m_out;
    Stream& m_err;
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

Result<process::Ended> run_streaming(const Command& command, progress::SharedReporter reporter,
                                     LineFilter stdout_filter, const StreamTiming& timing)
{
    process::Runner child = TRY(start(command, process::Streams::Piped));
    const auto pid = static_cast<uint32_t>(child.pid());
    const std::string key = reporter->key;
    cancel::register_pid(key, pid, child.token());
    // A Stop after the caller's last look, but before this child was
    // registered, killed nothing; registered first and looked at second, it
    // cannot slip between.
    if (reporter->stops_seen && cancel::stop_count(key) > *reporter->stops_seen)
        child.end();

    process::Ended result;
    const auto started = Clock::now();
    Stream out(std::move(stdout_filter), *reporter, timing, result.out, started);
    Stream err(LineFilter(passthrough), *reporter, timing, result.err, started);
    StreamPair streams(out, err);
    process::Supervision supervision;
    supervision.deadline = started + timing.budget;
    supervision.at_deadline = process::Supervision::AtDeadline::Finish;
    if (auto* group = tasks::Group::current())
        supervision.stop_fd = group->stop_fd();
    supervision.drain = timing.reader_wait;
    supervision.poll_interval = timing.poll_interval;
    auto finished = child.wait(&streams, supervision);

    // What a process left holding the pipes writes from here on is dropped:
    // nothing of this run is touched after it returns.
    out.finish();
    err.finish();
    // Unregistered while the child is still unreaped, so a Stop meanwhile
    // cannot signal a reused pid; the runner reaps it as it goes. A Stop
    // that found the child may have killed only its group so far, and its
    // own thread may look only after this: so the whole run (helpers in a
    // session of their own included) is ended here before it is forgotten.
    for (uint64_t stops_ended = 0;;) {
        const uint64_t found = cancel::unregister_pid(key, pid, stops_ended);
        if (found == stops_ended)
            break;
        child.end();
        stops_ended = found;
    }
    if (!finished)
        return fail(std::strerror(finished.error().code));

    result.how = finished->how;
    result.exit_code = finished->exit_code;
    if (result.how == process::Ended::How::TimeLimit)
        result.err += core::texts::step_ran_too_long;
    return result;
}

Result<process::Ended> run_bounded(const Command& command, std::chrono::milliseconds budget,
                                   std::chrono::milliseconds poll_interval)
{
    process::Runner child = TRY(start(command, process::Streams::Inherited));
    process::Supervision supervision;
    supervision.deadline = Clock::now() + budget;
    supervision.at_deadline = process::Supervision::AtDeadline::Abandon;
    if (auto* group = tasks::Group::current())
        supervision.stop_fd = group->stop_fd();
    supervision.poll_interval = poll_interval;
    auto finished = child.wait(nullptr, supervision);
    if (!finished)
        return fail(std::strerror(finished.error().code));
    switch (finished->how) {
    case process::Ended::How::TimeLimit:
        return fail(std::string(core::texts::step_over_budget));
    case process::Ended::How::Stopped:
        return fail(std::string(core::texts::app_closing));
    case process::Ended::How::Exited:
        break;
    }
    return std::move(*finished);
}

} // namespace proc
