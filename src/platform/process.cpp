#include "platform/process.h"

#include <dirent.h>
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
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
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
    }
    return std::unexpected(Error{kind, code, why, why});
}

std::unexpected<Error> system_failure(Error::Kind kind, const std::string& name, int code)
{
    return failure(kind, name, code, std::strerror(code));
}

// The children this process started and has not reaped yet. reap_orphans
// leaves them to their owners; spawning holds the lock until the pid is in,
// so a child that ends at once is never taken for an orphan.
struct Spawned {
    std::mutex mutex;
    std::set<pid_t> pids; // guarded by mutex
};

Spawned& spawned()
{
    static Spawned table;
    return table;
}

// waitpid that forgets the child once it is reaped.
pid_t wait_child(pid_t pid, int* status, int flags)
{
    pid_t done = ::waitpid(pid, status, flags);
    if (done > 0) {
        std::lock_guard lock(spawned().mutex);
        spawned().pids.erase(done);
    }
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
    for (const auto& [key, value] : options.env) {
        std::string prefix = key + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        env.push_back(prefix + value);
    }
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
    std::lock_guard track(spawned().mutex);
    int rc = posix_spawnp(&pid, name.c_str(), actions, &setup.attr, arg_ptrs.data(), env_ptrs.data());
    if (rc != 0)
        return system_failure(Error::Kind::NotStarted, name, rc);
    spawned().pids.insert(pid);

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

void Fd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void reap(pid_t pid, int* status)
{
    while (wait_child(pid, status, 0) < 0 && errno == EINTR) { }
}

Result<std::optional<Ended>> peek_exit(pid_t pid, Wait wait)
{
    for (;;) {
        siginfo_t info{};
        int flags = WEXITED | WNOWAIT | (wait == Wait::Poll ? WNOHANG : 0);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) {
            if (info.si_pid != pid)
                return std::optional<Ended>();
            return Ended{info.si_code == CLD_EXITED ? std::optional(info.si_status) : std::nullopt};
        }
        if (errno != EINTR)
            return fail(std::strerror(errno));
    }
}

Result<void> wait_ready(std::span<Watch> watches, std::chrono::milliseconds timeout)
{
    // On the stack: a streamed run waits here once per block it reads.
    pollfd fds[max_watches];
    if (watches.size() > max_watches)
        return fail(std::strerror(EINVAL));
    for (size_t i = 0; i < watches.size(); ++i) {
        watches[i].ready = false;
        fds[i] = {watches[i].fd, POLLIN, 0};
    }
    int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, std::numeric_limits<int>::max()));
    if (::poll(fds, watches.size(), ms) < 0) {
        if (errno == EINTR)
            return {};
        return fail(std::strerror(errno));
    }
    for (size_t i = 0; i < watches.size(); ++i)
        watches[i].ready = fds[i].revents != 0;
    return {};
}

std::optional<size_t> read_some(int fd, char* data, size_t size)
{
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return std::nullopt;
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void reserve_output(std::string& capture, size_t needed)
{
    constexpr size_t mebibyte = size_t(1) << 20;
    constexpr size_t reservation = size_t(1) << 30;
    if (needed <= capture.capacity() || needed <= mebibyte || capture.capacity() >= reservation)
        return;
    try {
        capture.reserve(std::max(needed, reservation));
    } catch (const std::bad_alloc&) {
        return;
    }
    // Backed in huge pages where the kernel offers them on request: a fault
    // per 2 MiB rather than per 4 KiB.
    auto begin = reinterpret_cast<uintptr_t>(capture.data());
    const uintptr_t huge = uintptr_t(2) << 20;
    uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    uintptr_t last = (begin + capture.capacity()) & ~(huge - 1);
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool become_subreaper()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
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

namespace {

// The numeric entries of /proc: every process we may look at.
template <class Visit>
void each_process(Visit visit)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && end && *end == '\0')
            visit(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
}

// Whether the process's environment holds exactly `entry` ("NAME=VALUE").
// An ended process, or one we may not read, holds nothing.
bool carries(pid_t pid, std::string_view entry)
{
    Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    std::string env;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        env.append(chunk, static_cast<size_t>(n));
    }
    for (size_t at = 0; (at = env.find(entry, at)) != std::string::npos; ++at) {
        bool starts = at == 0 || env[at - 1] == '\0';
        size_t end = at + entry.size();
        if (starts && (end == env.size() || env[end] == '\0'))
            return true;
    }
    return false;
}

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// State, parent and group from /proc/PID/stat; the command name may hold
// spaces and parentheses, so fields are counted from the last ')'.
std::optional<ProcStat> stat_of(pid_t pid)
{
    Fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    char text[1024];
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    ProcStat stat;
    int ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &stat.state, &ppid, &pgrp) != 3)
        return std::nullopt;
    stat.ppid = ppid;
    stat.pgrp = pgrp;
    return stat;
}

} // namespace

void kill_marked(std::string_view token)
{
    if (token.empty())
        return;
    const std::string entry = std::string(run_marker) + "=" + std::string(token);
    const pid_t self = ::getpid();
    // Each look kills what it finds; a process forked meanwhile shows in the
    // next. The bound only guards against a fork storm outrunning us.
    for (int round = 0; round < 64; ++round) {
        std::vector<Fd> killed;
        each_process([&](pid_t pid) {
            if (pid == self || !carries(pid, entry))
                return;
            // The pidfd pins the process; reading again through its pid
            // proves the pid was not reused between the two looks.
            Fd pidfd(open_pidfd(pid));
            if (pidfd.get() < 0 || !carries(pid, entry))
                return;
            if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0)
                killed.push_back(std::move(pidfd));
        });
        if (killed.empty())
            break;
        // Let them end before looking again, or they would be found again.
        for (auto& pidfd : killed) {
            pollfd ended{pidfd.get(), POLLIN, 0};
            while (::poll(&ended, 1, 1000) < 0 && errno == EINTR) { }
        }
        reap_orphans();
    }
    reap_orphans();
}

void reap_orphans()
{
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    std::vector<pid_t> ended;
    each_process([&](pid_t pid) {
        auto stat = stat_of(pid);
        if (stat && stat->state == 'Z' && stat->ppid == self && stat->pgrp != own_group)
            ended.push_back(pid);
    });
    if (ended.empty())
        return;
    std::lock_guard lock(spawned().mutex);
    for (pid_t pid : ended)
        if (!spawned().pids.contains(pid))
            ::waitpid(pid, nullptr, WNOHANG);
}

std::optional<int> exit_code_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return std::nullopt;
}

void kill_group(pid_t pgid)
{
    if (pgid <= 1)
        return;
    ::kill(-pgid, SIGKILL);
}

Result<Child, Error> spawn(const std::vector<std::string>& argv, const Options& options)
{
    if (options.input)
        return failure(Error::Kind::NotStarted, argv.empty() ? "" : argv[0], 0,
                       "input can only be fed by process::run");
    Started started = TRY(start(argv, options, Input::Null, options.streams));
    return Child{started.pid, started.out.release(), started.err.release()};
}

Result<Output, Error> run(const std::vector<std::string>& argv, const Options& options)
{
    using Clock = std::chrono::steady_clock;
    Started child = TRY(start(argv, options, options.input ? Input::Piped : Input::Null, Streams::Piped));
    const bool leads_group = options.own_group || options.detach_terminal;
    std::optional<Clock::time_point> deadline;
    if (options.time_limit)
        deadline = Clock::now() + *options.time_limit;

    if (child.in.get() >= 0)
        ::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);

    Output output;
    std::string_view pending_input = options.input ? std::string_view(*options.input) : std::string_view();
    if (child.in.get() >= 0 && pending_input.empty())
        child.in.reset();

    // Milliseconds to the deadline for poll (-1: none); 0 once it has passed.
    auto poll_timeout = [&]() -> int {
        if (!deadline)
            return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    };
    auto kill_and_reap = [&] {
        if (leads_group)
            kill_group(child.pid);
        else
            ::kill(child.pid, SIGKILL);
        child.in.reset();
        child.out.reset();
        child.err.reset();
        reap(child.pid, nullptr);
    };
    // At the limit the group goes. A child that had already ended, its
    // streams held open only by something it left behind, still answers.
    auto timed_out = [&]() -> Result<Output, Error> {
        int status = 0;
        if (wait_child(child.pid, &status, WNOHANG) == child.pid) {
            if (leads_group)
                kill_group(child.pid);
            // What the child wrote before it ended is still in the pipes.
            for (auto [fd, text] : {std::pair{&child.out, &output.out}, std::pair{&child.err, &output.err}}) {
                if (fd->get() < 0)
                    continue;
                ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
                char chunk[8192];
                ssize_t n;
                while ((n = ::read(fd->get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
                    if (n > 0)
                        text->append(chunk, static_cast<size_t>(n));
            }
            output.exit_code = exit_code_of(status);
            return output;
        }
        kill_and_reap();
        return failure(Error::Kind::TimeLimit, argv[0], 0, "ran past its time limit and was stopped");
    };

    char buffer[8192];
    while (child.in.get() >= 0 || child.out.get() >= 0 || child.err.get() >= 0) {
        if (deadline && Clock::now() >= *deadline)
            return timed_out();
        pollfd fds[3];
        nfds_t count = 0;
        for (Fd* fd : {&child.out, &child.err})
            if (fd->get() >= 0)
                fds[count++] = {fd->get(), POLLIN, 0};
        if (child.in.get() >= 0)
            fds[count++] = {child.in.get(), POLLOUT, 0};
        int ready = ::poll(fds, count, poll_timeout());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            kill_and_reap();
            return system_failure(Error::Kind::Wait, argv[0], error);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == child.in.get()) {
                ssize_t n = write_quietly(fds[i].fd, pending_input.data(), pending_input.size());
                if (n > 0)
                    pending_input.remove_prefix(static_cast<size_t>(n));
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty())
                    child.in.reset(); // done, or the child stopped reading
                continue;
            }
            Fd& fd = fds[i].fd == child.out.get() ? child.out : child.err;
            std::string& text = &fd == &child.out ? output.out : output.err;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        }
    }

    int status = 0;
    if (!deadline) {
        reap(child.pid, &status);
    } else {
        // The child may close its streams and still run; the limit holds.
        for (;;) {
            pid_t done = wait_child(child.pid, &status, WNOHANG);
            if (done == child.pid)
                break;
            if (done < 0 && errno != EINTR)
                return system_failure(Error::Kind::Wait, argv[0], errno);
            if (Clock::now() >= *deadline)
                return timed_out();
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(10), *deadline - Clock::now()));
        }
    }
    output.exit_code = exit_code_of(status);
    return output;
}

} // namespace process
