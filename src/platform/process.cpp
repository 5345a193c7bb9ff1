#include "platform/process.h"

#include "platform/process_testing.h"
#include "platform/process_tree.h"
#include "platform/reaper.h"
#include "platform/tasks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string_view>
#include <thread>

extern char** environ;

namespace process {

namespace {

// `why` in the system's words, or ours where it gave none.
std::unexpected<Error> failure(Error::Kind kind, const std::string& name, int code, const std::string& why)
{
    switch (kind) {
    case Error::Kind::NotStarted:
        return std::unexpected(Error{kind, code, why, "failed to run `" + name + "`: " + why});
    case Error::Kind::Wait: {
        std::string message = "failed to wait for `" + name + "`: " + why;
        return std::unexpected(Error{kind, code, message, message});
    }
    case Error::Kind::TimeLimit: {
        std::string message = "`" + name + "` " + why;
        return std::unexpected(Error{kind, code, message, message});
    }
    case Error::Kind::Stopped:
        break;
    }
    return std::unexpected(Error{kind, code, why, why});
}

std::unexpected<Error> system_failure(Error::Kind kind, const std::string& name, int code)
{
    return failure(kind, name, code, std::strerror(code));
}

std::atomic<StartHook> g_start_hook{nullptr};

// waitpid that lets the reaper forget the child once it is reaped.
pid_t wait_child(pid_t pid, int* status, int flags)
{
    pid_t done = ::waitpid(pid, status, flags);
    if (done > 0)
        reaper::forget(done);
    return done;
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe, Error> make_pipe(const std::string& name)
{
    int fds[2];
    // Close-on-exec from the start, so no other child started meanwhile by
    // another thread inherits our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return system_failure(Error::Kind::NotStarted, name, errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's environment: ours with the overrides replacing same-named
// entries.
std::vector<std::string> child_environment(const Options& options)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    auto set = [&](const std::string& key, const std::string& value) {
        std::string prefix = key + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        env.push_back(prefix + value);
    };
    for (const auto& [key, value] : options.env)
        set(key, value);
    if (!options.run_token.empty())
        set(run_marker, options.run_token);
    return env;
}

struct Started {
    pid_t pid = -1;
    Fd in;  // our end of the child's standard input, when input is fed
    Fd out; // our ends of its standard output and error, when piped
    Fd err;
};

enum class Input { Null, Piped };

// Frees the spawn attribute and file actions however start() returns.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

Result<Started, Error> start(const std::vector<std::string>& argv, const Options& options, Input input, Streams streams)
{
    if (argv.empty() || argv[0].empty())
        return failure(Error::Kind::NotStarted, "", 0, "no program given");
    const std::string& name = argv[0];

    Pipe in_pipe, out_pipe, err_pipe;
    if (input == Input::Piped)
        in_pipe = TRY(make_pipe(name));
    if (streams == Streams::Piped) {
        out_pipe = TRY(make_pipe(name));
        err_pipe = TRY(make_pipe(name));
        // The kernel's own size stays where it refuses.
        if (options.pipe_bytes > 0)
            for (const Pipe* pipe : {&out_pipe, &err_pipe})
                (void)::fcntl(pipe->read.get(), F_SETPIPE_SZ, static_cast<int>(options.pipe_bytes));
    }

    SpawnSetup setup;
    auto* actions = &setup.actions;
    if (input == Input::Piped)
        posix_spawn_file_actions_adddup2(actions, in_pipe.read.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (streams == Streams::Piped) {
        posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions, err_pipe.write.get(), STDERR_FILENO);
    }
    // Whatever another thread opened without close-on-exec stays with us.
    posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(actions, options.cwd.c_str());

    // The child starts with default signal handling and nothing blocked,
    // whatever this process ignores (SIGPIPE in particular).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.detach_terminal)
        flags |= POSIX_SPAWN_SETSID;
    else if (options.own_group)
        flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attr, flags);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP, SIGTTIN, SIGTTOU})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> env = child_environment(options);
    std::vector<char*> env_ptrs;
    for (auto& entry : env)
        env_ptrs.push_back(entry.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& arg : args)
        arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);

    // glibc reports a failed exec as posix_spawnp's result, never as a child
    // that exits with 127.
    pid_t pid = -1;
    int rc = 0;
    {
        // Holds nothing off the main thread: starts do not queue.
        auto registering = reaper::lock_for_spawn();
        rc = posix_spawnp(&pid, name.c_str(), actions, &setup.attr, arg_ptrs.data(), env_ptrs.data());
        if (rc == 0) {
            if (auto hook = g_start_hook.load(std::memory_order_acquire))
                hook(pid);
            reaper::track(pid);
        }
    }
    if (rc != 0)
        return system_failure(Error::Kind::NotStarted, name, rc);

    Started started;
    started.pid = pid;
    started.in = std::move(in_pipe.write);
    started.out = std::move(out_pipe.read);
    started.err = std::move(err_pipe.read);
    return started;
}

// Writes without letting a closed reader raise SIGPIPE in this process.
ssize_t write_quietly(int fd, const char* data, size_t size)
{
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
        // Take the SIGPIPE this thread just raised before unblocking it.
        timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

} // namespace

void set_start_hook_for_tests(StartHook hook)
{
    g_start_hook.store(hook, std::memory_order_release);
}

void reap(pid_t pid, int* status)
{
    while (wait_child(pid, status, 0) < 0 && errno == EINTR) { }
}

bool become_subreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return false;
    reaper::start();
    return true;
}

std::string new_run_token()
{
    static std::atomic<uint64_t> counter{0};
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "%d-%llu-%08x%08x", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(++counter), random(), random());
    return text;
}

void reap_orphans()
{
    reaper::reap_now();
}

std::optional<int> exit_code_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return std::nullopt;
}

Result<Child, Error> spawn(const std::vector<std::string>& argv, const Options& options)
{
    if (options.input)
        return failure(Error::Kind::NotStarted, argv.empty() ? "" : argv[0], 0,
                       "input can only be fed by process::run");
    Started started = TRY(start(argv, options, Input::Null, options.streams));
    return Child{started.pid, started.out.release(), started.err.release()};
}

bool append_output(std::string& capture, std::string_view bytes)
{
    constexpr size_t mebibyte = size_t(1) << 20;
    constexpr size_t reservation = size_t(1) << 30;
    const size_t needed = capture.size() + bytes.size();
    try {
        if (needed > capture.capacity() && needed > mebibyte && capture.capacity() < reservation) {
            capture.reserve(std::max(needed, reservation));
            // Backed in huge pages where the kernel offers them on request: a
            // fault per 2 MiB rather than per 4 KiB.
            auto begin = reinterpret_cast<uintptr_t>(capture.data());
            const uintptr_t huge = uintptr_t(2) << 20;
            uintptr_t first = (begin + huge - 1) & ~(huge - 1);
            uintptr_t last = (begin + capture.capacity()) & ~(huge - 1);
            if (last > first)
                (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        }
    } catch (const std::bad_alloc&) {
        // So much address space at once may be refused; the capture then
        // grows the usual way.
    }
    try {
        capture.append(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

Result<Runner, Error> Runner::start(const std::vector<std::string>& argv, const Options& options)
{
    Started started = TRY(process::start(argv, options, options.input ? Input::Piped : Input::Null, options.streams));
    Runner runner;
    runner.m_name = argv[0];
    runner.m_pid = started.pid;
    runner.m_leads_group = options.own_group || options.detach_terminal;
    runner.m_token = options.run_token;
    runner.m_pidfd = Fd(open_pidfd(started.pid));
    runner.m_in = std::move(started.in);
    runner.m_out = std::move(started.out);
    runner.m_err = std::move(started.err);
    if (options.input)
        runner.m_input = *options.input;
    if (runner.m_in.get() >= 0) {
        if (runner.m_input.empty())
            runner.m_in.reset();
        else
            ::fcntl(runner.m_in.get(), F_SETFL, ::fcntl(runner.m_in.get(), F_GETFL) | O_NONBLOCK);
    }
    return runner;
}

Runner::Runner(Runner&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_pid(std::exchange(other.m_pid, -1)),
      m_leads_group(other.m_leads_group),
      m_token(std::move(other.m_token)),
      m_ended(other.m_ended),
      m_pidfd(std::move(other.m_pidfd)),
      m_in(std::move(other.m_in)),
      m_out(std::move(other.m_out)),
      m_err(std::move(other.m_err)),
      m_input(std::move(other.m_input)),
      m_input_done(other.m_input_done)
{
}

Runner::~Runner()
{
    if (m_pid <= 0)
        return;
    if (!m_ended)
        end();
    m_in.reset();
    m_out.reset();
    m_err.reset();
    reap(m_pid, nullptr);
    reaper::nudge();
}

void Runner::end()
{
    // The group's kill reaches all of it at once, and what it leaves comes
    // to the reaper; only a marked run has helpers elsewhere to look for.
    // They are found by parentage first, while the child still holds what
    // it started: one that left the group and cleared its environment is
    // found so alone. Its orphans are left to the marker's look.
    if (!m_token.empty())
        wait_ended(kill_run_tree(m_pid, m_leads_group ? m_pid : 0, {}, Orphans::Leave),
                   std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (m_leads_group)
        kill_group(m_pid);
    else
        ::kill(m_pid, SIGKILL);
    if (!m_token.empty())
        kill_marked(m_token, m_leads_group ? m_pid : 0);
}

void Runner::read_into(Reader* reader, Stream stream)
{
    Fd& fd = stream == Stream::Out ? m_out : m_err;
    std::span<char> room = reader->room(stream);
    ssize_t n = ::read(fd.get(), room.data(), room.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        fd.reset();
        reader->received(stream, 0);
        return;
    }
    reader->received(stream, static_cast<size_t>(n));
}

void Runner::take_waiting(Reader* reader)
{
    for (Stream stream : {Stream::Out, Stream::Err}) {
        Fd& fd = stream == Stream::Out ? m_out : m_err;
        if (fd.get() < 0)
            continue;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        // At most what the pipe holds, so a writer that goes on cannot keep
        // us here.
        int left = ::fcntl(fd.get(), F_GETPIPE_SZ);
        if (left <= 0)
            left = 1 << 20;
        while (fd.get() >= 0 && left > 0) {
            std::span<char> room = reader->room(stream);
            ssize_t n = ::read(fd.get(), room.data(), std::min(room.size(), static_cast<size_t>(left)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0) {
                fd.reset();
                reader->received(stream, 0);
                break;
            }
            left -= static_cast<int>(n);
            reader->received(stream, static_cast<size_t>(n));
        }
    }
}

Result<Ended, Error> Runner::wait(Reader* reader, const Supervision& supervision)
{
    using Clock = Supervision::Clock;
    // Clock::time_point::max() stands for none.
    constexpr auto never = Clock::time_point::max();
    Clock::time_point deadline = supervision.deadline.value_or(never);
    Clock::time_point drained = never;
    // What ends the run besides its own end: the caller's descriptor, the
    // stop of the task group this runs for, and the application's end.
    int stop_fds[3] = {supervision.stop_fd, -1, tasks::closing_fd()};
    if (auto* group = tasks::Group::current(); group && group->stop_fd() != supervision.stop_fd)
        stop_fds[1] = group->stop_fd();
    bool stopping = false;
    Ended finished;

    // Milliseconds until `until` for poll, at most `cap`.
    auto until = [](Clock::time_point until, Clock::duration cap) {
        auto left = std::min<Clock::duration>(until - Clock::now(), cap);
        return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
    };
    auto done = [&] {
        finished.exit_code = m_ended->exit_code;
        return finished;
    };

    for (;;) {
        const auto now = Clock::now();
        if (m_ended) {
            if (m_out.get() < 0 && m_err.get() < 0)
                return done();
            if (now >= drained) {
                take_waiting(reader);
                return done();
            }
        }
        if (now >= deadline) {
            deadline = never;
            end();
            if (m_ended) {
                // It ended in time; only what it left behind held us.
                take_waiting(reader);
                return done();
            }
            finished.how = Ended::How::TimeLimit;
            if (supervision.at_deadline == Supervision::AtDeadline::Abandon)
                return finished;
        }

        pollfd fds[7];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) -> pollfd* {
            if (fd < 0)
                return nullptr;
            fds[count] = {fd, events, 0};
            return &fds[count++];
        };
        pollfd* child_ended = m_ended ? nullptr : watch(m_pidfd.get(), POLLIN);
        pollfd* stops[3] = {};
        if (!m_ended && !stopping)
            for (int i = 0; i < 3; ++i)
                stops[i] = watch(stop_fds[i], POLLIN);
        pollfd* out = watch(m_out.get(), POLLIN);
        pollfd* err = watch(m_err.get(), POLLIN);
        pollfd* in = watch(m_in.get(), POLLOUT);
        Clock::duration cap = std::chrono::hours(1);
        if (!m_ended && m_pidfd.get() < 0)
            cap = supervision.poll_interval;
        std::chrono::milliseconds timeout = until(now + cap, cap);
        timeout = std::min({timeout, until(deadline, cap), until(drained, cap)});
        int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            end();
            return system_failure(Error::Kind::Wait, m_name, error);
        }

        if (std::ranges::any_of(stops, [](const pollfd* stop) { return stop && stop->revents != 0; })) {
            end();
            if (finished.how == Ended::How::Exited)
                finished.how = Ended::How::Stopped;
            stopping = true; // they stay readable; the child's end wakes us next
        }
        if (in && in->revents != 0) {
            std::string_view pending = std::string_view(m_input).substr(m_input_done);
            ssize_t n = write_quietly(m_in.get(), pending.data(), pending.size());
            if (n > 0)
                m_input_done += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || m_input_done == m_input.size())
                m_in.reset(); // done, or the child stopped reading
        }
        if (out && out->revents != 0)
            read_into(reader, Stream::Out);
        if (err && err->revents != 0)
            read_into(reader, Stream::Err);
        if (!m_ended && (!child_ended || child_ended->revents != 0)) {
            // Whether it ended, without reaping it: while the zombie stays,
            // its pid and group id cannot be reused.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
                if (errno == EINTR)
                    continue;
                int error = errno;
                end();
                return system_failure(Error::Kind::Wait, m_name, error);
            }
            if (info.si_pid == m_pid) {
                // What it started is handed to us as it ends.
                reaper::nudge();
                m_ended.emplace();
                if (info.si_code == CLD_EXITED)
                    m_ended->exit_code = info.si_status;
                m_in.reset(); // nobody reads it any more
                if (supervision.drain)
                    drained = Clock::now() + *supervision.drain;
            }
        }
    }
}

namespace {

// Keeps both streams whole, for run.
class Collector : public Reader {
public:
    explicit Collector(Ended& output)
        : m_output(output)
    {
    }
    std::span<char> room(Stream) override { return m_buffer; }
    void received(Stream stream, size_t size) override
    {
        (stream == Stream::Out ? m_output.out : m_output.err).append(m_buffer, size);
    }

private:
    Ended& m_output;
    char m_buffer[8192];
};

} // namespace

Result<Ended, Error> run(const std::vector<std::string>& argv, const Options& options)
{
    if (tasks::stop_requested())
        return failure(Error::Kind::Stopped, argv.empty() ? "" : argv[0], 0, "the application is closing");
    Options piped = options;
    piped.streams = Streams::Piped;
    // Whatever the program starts ends with it.
    if (!piped.detach_terminal)
        piped.own_group = true;
    std::optional<std::chrono::milliseconds> limit = options.time_limit;
    if (const char* value = std::getenv(limit_override_env); limit && value && *value)
        limit = std::min(*limit, std::chrono::milliseconds(std::strtoll(value, nullptr, 10)));
    Runner runner = TRY(Runner::start(argv, piped));
    Supervision supervision;
    if (limit)
        supervision.deadline = Supervision::Clock::now() + *limit;
    supervision.at_deadline = Supervision::AtDeadline::Abandon;
    supervision.poll_interval = std::chrono::milliseconds(10);
    supervision.stop_fd = options.stop_fd;
    Ended output;
    Collector collector(output);
    Ended finished = TRY(runner.wait(&collector, supervision));
    if (finished.how == Ended::How::TimeLimit)
        return failure(Error::Kind::TimeLimit, argv[0], 0, "ran past its time limit and was stopped");
    if (finished.how == Ended::How::Stopped)
        return failure(Error::Kind::Stopped, argv[0], 0, "the application is closing");
    output.exit_code = finished.exit_code;
    return output;
}

std::string failure_text(const Error& error, std::string_view not_started, std::string_view tail)
{
    if (error.kind == Error::Kind::NotStarted)
        return std::string(not_started) + error.reason + std::string(tail);
    return error.message;
}

void kill_marked(std::string_view token, pid_t pgid)
{
    if (token.empty() && pgid <= 1)
        return;
    const std::string entry = std::string(run_marker) + "=" + std::string(token);
    // A process of the run: it carries the token, or it is still in the
    // run's group. A member of the group killed a moment ago may already
    // have dropped its environment while it exits, so the group is asked of
    // its stat, which stays readable until the process is reaped.
    // A process whose environment could not be read yet is looked at again.
    bool unsure = false;
    auto of_the_run = [&](pid_t pid) {
        if (pgid > 1) {
            auto stat = stat_of(pid);
            if (stat && stat->state != 'Z' && stat->pgrp == pgid)
                return true;
        }
        if (token.empty())
            return false;
        switch (carries(pid, entry)) {
        case Carries::Yes:
            return true;
        case Carries::Unknown:
            unsure = true;
            return false;
        case Carries::No:
            break;
        }
        return false;
    };
    // Each look kills what it finds and waits for it to end; a process
    // forked meanwhile, or one that its ending parent hands to us, shows in
    // the next. The bound only guards against a fork storm outrunning us.
    auto own_children = [] {
        std::vector<pid_t> children = children_of(::getpid());
        std::sort(children.begin(), children.end());
        return children;
    };
    for (int round = 0; round < 64; ++round) {
        std::vector<Fd> killed;
        unsure = false;
        const std::vector<pid_t> before = own_children();
        each_descendant([&](pid_t pid) {
            if (!of_the_run(pid))
                return;
            // The pidfd pins the process; asking again through its pid
            // proves the pid was not reused between the two looks.
            Fd pidfd(open_pidfd(pid));
            if (pidfd.get() < 0 || !of_the_run(pid))
                return;
            if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0)
                killed.push_back(std::move(pidfd));
        });
        // A process that ended during the look handed its children to us,
        // perhaps after our list was read and before its own was: look
        // again until a look kills nothing and nothing moved under us.
        if (killed.empty() && own_children() == before) {
            if (!unsure)
                break;
            // Its new program is a moment away.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Let them end before looking again, or they would be found again,
        // and so that the reaping below finds them ended and their children
        // already handed to us. A killed process still needs the CPU to
        // finish exiting, which on a loaded machine can take more than a
        // moment; the bound only guards against one stuck in the kernel.
        wait_ended(killed, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        // Closed first: a pass leaves alone what a pidfd here refers to.
        killed.clear();
        reaper::reap_now();
    }
    reaper::reap_now();
}

void kill_group(pid_t pgid)
{
    if (pgid <= 1)
        return;
    ::kill(-pgid, SIGKILL);
}

} // namespace process
