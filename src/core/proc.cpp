#include "core/proc.h"

#include "core/cancel.h"
#include "core/core_texts.h"
#include "platform/process.h"
#include "platform/utf8.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;

std::string program_name(const Command& command)
{
    return command.argv.empty() ? std::string() : command.argv[0];
}

Result<process::Child> start(const Command& command, process::Streams streams)
{
    process::Options options;
    options.cwd = command.cwd;
    options.env = command.env;
    options.own_group = true;
    options.streams = streams;
    auto child = process::spawn(command.argv, options);
    if (!child)
        return fail(process::failure_reason(child.error(), program_name(command)));
    return child;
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

class Batch {
public:
    Batch(progress::SharedReporter reporter, const StreamTiming& timing)
        : m_reporter(std::move(reporter)), m_timing(timing), m_last_send(Clock::now())
    {
    }

    void add(const std::string& text)
    {
        if (!m_text.empty())
            m_text += '\n';
        m_text += text;
        auto now = Clock::now();
        if (m_text.size() >= m_timing.batch_bytes || now - m_last_send >= m_timing.batch_interval) {
            send();
            m_last_send = now;
        }
    }

    void send()
    {
        if (m_text.empty())
            return;
        m_reporter->log(std::move(m_text));
        m_text.clear();
    }

private:
    progress::SharedReporter m_reporter;
    StreamTiming m_timing;
    Clock::time_point m_last_send;
    std::string m_text;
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

std::string clone_string(Capture& capture)
{
    std::lock_guard lock(capture.mutex);
    return capture.broken ? std::string() : capture.text;
}

void DoneChannel::signal()
{
    {
        std::lock_guard lock(mutex);
        ++done;
    }
    changed.notify_all();
}

bool DoneChannel::wait_for(int count, Clock::time_point deadline)
{
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return done >= count; });
}

void drain(int fd, LineFilter filter, progress::SharedReporter reporter, std::shared_ptr<Capture> capture,
           std::shared_ptr<DoneChannel> done, const StreamTiming& timing)
{
    Batch batch(std::move(reporter), timing);
    auto handle_line = [&](std::string_view raw) {
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        std::string line = utf8::lossy(raw);
        try {
            if (auto kept = filter(line))
                batch.add(*kept);
        } catch (...) {
            // A filter that fails on a line shows nothing for it; the pipe
            // is still read to its end.
        }
        std::lock_guard lock(capture->mutex);
        if (capture->broken)
            return;
        try {
            capture->text.append(line).push_back('\n');
        } catch (...) {
            capture->broken = true;
        }
    };

    try {
        std::string pending;
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // end of stream, or a read error that ends it the same way
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
                handle_line(std::string_view(pending).substr(start, lf - start));
            pending.erase(0, start);
        }
        if (!pending.empty())
            handle_line(pending);
    } catch (...) {
        // Out of memory mid-line: stop reading, as at a read error.
    }
    ::close(fd);
    try {
        batch.send();
    } catch (...) {
    }
    done->signal();
}

Result<StreamingResult> run_streaming(const Command& command, progress::SharedReporter reporter,
                                      LineFilter stdout_filter, const StreamTiming& timing)
{
    process::Child child = TRY(start(command, process::Streams::Piped));
    const pid_t pid = child.pid;
    const std::string key = reporter->key;
    cancel::register_pid(key, static_cast<uint32_t>(pid));

    auto out_capture = std::make_shared<Capture>();
    auto err_capture = std::make_shared<Capture>();
    auto done = std::make_shared<DoneChannel>();
    int fds_left[2] = {child.out_fd, child.err_fd};
    try {
        std::thread(drain, child.out_fd, std::move(stdout_filter), reporter, out_capture, done, timing).detach();
        fds_left[0] = -1;
        std::thread(drain, child.err_fd, LineFilter(passthrough), reporter, err_capture, done, timing).detach();
        fds_left[1] = -1;
    } catch (const std::system_error& e) {
        // No thread to read the pipes: the step cannot be watched, so it
        // does not run at all.
        process::kill_group(pid);
        for (int fd : fds_left)
            if (fd >= 0)
                ::close(fd);
        cancel::unregister_pid(key, static_cast<uint32_t>(pid));
        process::reap(pid, nullptr);
        return fail(e.what());
    }

    const auto deadline = Clock::now() + timing.budget;
    bool timed_out = false;
    std::optional<siginfo_t> exit;
    for (;;) {
        auto polled = peek_exit(pid, Wait::Poll);
        if (!polled) {
            cancel::unregister_pid(key, static_cast<uint32_t>(pid));
            return fail(polled.error());
        }
        if (*polled) {
            exit = *polled;
            break;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            process::kill_group(pid);
            timed_out = true;
            if (auto ended = peek_exit(pid, Wait::Block); ended && *ended)
                exit = *ended;
            break;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll_interval, deadline - now));
    }

    // Readers still held up (a background process keeping a pipe open) are
    // left to finish on their own; what they read later misses this answer.
    done->wait_for(2, Clock::now() + timing.reader_wait);
    cancel::unregister_pid(key, static_cast<uint32_t>(pid));
    process::reap(pid, nullptr);

    StreamingResult result;
    result.success = !timed_out && exit && exit->si_code == CLD_EXITED && exit->si_status == 0;
    result.err = clone_string(*err_capture);
    if (timed_out)
        result.err += core::texts::step_ran_too_long;
    result.out = clone_string(*out_capture);
    return result;
}

Result<ExitStatus> run_bounded(const Command& command, std::chrono::milliseconds budget,
                               std::chrono::milliseconds poll_interval)
{
    process::Child child = TRY(start(command, process::Streams::Inherited));
    const auto deadline = Clock::now() + budget;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid)
            return ExitStatus{process::exit_code_of(status)};
        if (done < 0 && errno != EINTR)
            return fail(std::strerror(errno));
        auto now = Clock::now();
        if (now >= deadline) {
            process::kill_group(child.pid);
            process::reap(child.pid, nullptr);
            return fail(std::string(core::texts::step_over_budget));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(poll_interval, deadline - now));
    }
}

} // namespace proc
