#include "platform/process_tree.h"

#include "platform/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace process {

namespace {

using fd::Fd;

thread_local size_t t_opened = 0;

Fd open_proc(const std::string& path)
{
    ++t_opened;
    return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::string read_whole(const Fd& fd)
{
    std::string text;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// Appends the pids of a task's "children" file.
void read_children(const std::string& path, std::vector<pid_t>& children)
{
    Fd fd = open_proc(path);
    if (fd.get() < 0)
        return;
    const std::string text = read_whole(fd);
    const char* at = text.c_str();
    for (char* end = nullptr;; at = end) {
        long child = std::strtol(at, &end, 10);
        if (end == at)
            break;
        if (child > 0)
            children.push_back(static_cast<pid_t>(child));
    }
}

// State, parent and group from the text of /proc/PID/stat. The command
// name may hold spaces and parentheses, so fields are counted from the
// last ')'.
std::optional<ProcStat> stat_in(const char* text)
{
    const char* close = std::strrchr(text, ')');
    ProcStat stat;
    int ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &stat.state, &ppid, &pgrp) != 3)
        return std::nullopt;
    stat.ppid = ppid;
    stat.pgrp = pgrp;
    return stat;
}

// Where the process's environment ends in its memory (field 51 of the
// same text): 0 while a new program is being set up, when it has no
// memory left, or when we may not look; else nonzero, even for an empty
// environment.
unsigned long long env_end_in(const std::string& text)
{
    size_t at = text.rfind(')');
    if (at == std::string::npos)
        return 0;
    // Field 3, the state, is the first after the ')'.
    constexpr int env_end_field = 51;
    const char* cursor = text.c_str() + at + 1;
    for (int field = 3; field < env_end_field; ++field) {
        cursor = std::strchr(cursor + 1, ' ');
        if (!cursor)
            return 0;
    }
    return std::strtoull(cursor, nullptr, 10);
}

bool send_signal(const Fd& pidfd, int sig)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

} // namespace

int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    ++t_opened;
    DIR* dir = ::opendir(task.c_str());
    if (!dir)
        return children;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        read_children(task + "/" + entry->d_name + "/children", children);
    }
    ::closedir(dir);
    return children;
}

std::vector<pid_t> main_thread_children()
{
    const std::string self = std::to_string(::getpid());
    std::vector<pid_t> children;
    read_children("/proc/" + self + "/task/" + self + "/children", children);
    return children;
}

std::optional<ProcStat> stat_of(pid_t pid)
{
    Fd fd = open_proc("/proc/" + std::to_string(pid) + "/stat");
    if (fd.get() < 0)
        return std::nullopt;
    char text[1024];
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    return stat_in(text);
}

void each_descendant(const std::function<void(pid_t)>& visit)
{
    std::vector<pid_t> pending = children_of(::getpid());
    // The bound only guards against a pid cycle from stale reads.
    for (size_t seen = 0; !pending.empty() && seen < 1'000'000; ++seen) {
        pid_t pid = pending.back();
        pending.pop_back();
        visit(pid);
        for (pid_t child : children_of(pid))
            pending.push_back(child);
    }
}

Carries carries(pid_t pid, std::string_view entry)
{
    Fd fd = open_proc("/proc/" + std::to_string(pid) + "/environ");
    if (fd.get() < 0)
        return Carries::No;
    std::string env;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Carries::No;
        }
        env.append(chunk, static_cast<size_t>(n));
    }
    if (env.empty()) {
        // Empty for good (`env -i`) is told from a program being replaced
        // by where the environment ends, so no look waits on the former.
        // One read answers both, so they describe the same moment.
        Fd stat_fd = open_proc("/proc/" + std::to_string(pid) + "/stat");
        if (stat_fd.get() < 0)
            return Carries::No;
        const std::string text = read_whole(stat_fd);
        auto stat = stat_in(text.c_str());
        return stat && stat->state != 'Z' && env_end_in(text) == 0 ? Carries::Unknown : Carries::No;
    }
    for (size_t at = 0; (at = env.find(entry, at)) != std::string::npos; ++at) {
        bool starts = at == 0 || env[at - 1] == '\0';
        size_t end = at + entry.size();
        if (starts && (end == env.size() || env[end] == '\0'))
            return Carries::Yes;
    }
    return Carries::No;
}

std::vector<Fd> kill_run_tree(pid_t root, pid_t pgid, std::string_view marker, Orphans orphans)
{
    std::vector<Fd> killed;
    if (root <= 1)
        return killed;
    const pid_t self = ::getpid();
    // The group first, in one call: it holds the run's first process, which
    // must not end and hand its children to us before they are seen.
    if (pgid > 1)
        ::kill(-pgid, SIGSTOP);

    std::map<pid_t, Fd> found;
    std::vector<pid_t> order;   // as found; each one's children are read after it was stopped
    std::vector<pid_t> stopped; // those our stop reached
    // Pins the process by a pidfd, then asks again whether it belongs, so a
    // pid that passed to a stranger between two looks is never stopped.
    auto take = [&](pid_t pid, auto&& belongs) {
        if (pid <= 1 || pid == self || found.contains(pid))
            return;
        Fd pidfd(open_pidfd(pid));
        if (pidfd.get() < 0)
            return;
        auto stat = stat_of(pid);
        if (!stat || stat->state == 'Z' || !belongs(pid, *stat))
            return;
        if (send_signal(pidfd, SIGSTOP))
            stopped.push_back(pid);
        found.emplace(pid, std::move(pidfd));
        order.push_back(pid);
    };
    auto is_child_of = [](pid_t parent) {
        return [parent](pid_t, const ProcStat& stat) { return stat.ppid == parent; };
    };
    auto left_to_us = [&](pid_t pid, const ProcStat& stat) {
        return stat.ppid == self
            && ((pgid > 1 && stat.pgrp == pgid) || (!marker.empty() && carries(pid, marker) == Carries::Yes));
    };
    // A process still running may be inside a fork that began before our
    // stop came, whose child shows among its children only once the fork
    // is done; one that has stopped (or sleeps in the kernel) forks no more.
    auto settled = [&] {
        return std::ranges::none_of(stopped, [](pid_t pid) {
            auto stat = stat_of(pid);
            return stat && (stat->state == 'R' || stat->state == 'S');
        });
    };

    take(root, is_child_of(self));
    // Each look reads a process's children after stopping it. Looking for
    // orphans, the look is repeated until it finds nothing new and all it
    // stopped have stopped: an orphan whose parent ended by itself
    // meanwhile, or a fork our stop came too late to fail, shows only then.
    // The bounds guard against a fork storm outrunning us and against a
    // process the machine gives no time to stop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (int round = 0, growing = 0; growing < 64; ++round) {
        const size_t before = found.size();
        if (orphans == Orphans::Look && (pgid > 1 || !marker.empty()))
            for (pid_t orphan : main_thread_children())
                take(orphan, left_to_us);
        for (size_t i = 0; i < order.size(); ++i) {
            const pid_t parent = order[i];
            for (pid_t child : children_of(parent))
                take(child, is_child_of(parent));
        }
        if (orphans == Orphans::Leave)
            break;
        if (found.size() != before) {
            ++growing;
            continue;
        }
        if (round > 0 && (settled() || std::chrono::steady_clock::now() >= give_up))
            break;
        if (round > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    for (auto& [pid, pidfd] : found)
        if (send_signal(pidfd, SIGKILL))
            killed.push_back(std::move(pidfd));
    if (pgid > 1)
        ::kill(-pgid, SIGKILL);
    return killed;
}

void wait_ended(const std::vector<Fd>& pidfds, std::chrono::steady_clock::time_point deadline)
{
    for (const Fd& pidfd : pidfds) {
        pollfd ended{pidfd.get(), POLLIN, 0};
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
            if (ready >= 0 || errno != EINTR)
                break;
        }
    }
}

size_t proc_files_opened_here()
{
    return t_opened;
}

} // namespace process
