#include "platform/process_tree.h"

#include "platform/fd.h"
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace process {

int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (!dir)
        return children;
    std::string text;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        Fd fd(::open((task + "/" + entry->d_name + "/children").c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        text.clear();
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            text.append(chunk, static_cast<size_t>(n));
        }
        const char* at = text.c_str();
        for (char* end = nullptr;; at = end) {
            long child = std::strtol(at, &end, 10);
            if (end == at)
                break;
            if (child > 0)
                children.push_back(static_cast<pid_t>(child));
        }
    }
    ::closedir(dir);
    return children;
}

// The command name may hold spaces and parentheses, so fields are counted
// from the last ')'.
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

namespace {

// Every descendant of this process, parents before their children. A look,
// not a snapshot: what forks or ends meanwhile may be missed or stale.
template <class Visit>
void each_descendant(Visit visit)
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

// Whether the process's environment holds exactly `entry` ("NAME=VALUE").
// An ended process, or one we may not read, holds nothing. While a process
// replaces its program its environment reads empty for a moment: that is
// Unknown, to be asked again.
enum class Carries { No, Yes, Unknown };

Carries carries(pid_t pid, std::string_view entry)
{
    Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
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
        auto stat = stat_of(pid);
        return stat && stat->state != 'Z' ? Carries::Unknown : Carries::No;
    }
    for (size_t at = 0; (at = env.find(entry, at)) != std::string::npos; ++at) {
        bool starts = at == 0 || env[at - 1] == '\0';
        size_t end = at + entry.size();
        if (starts && (end == env.size() || env[end] == '\0'))
            return Carries::Yes;
    }
    return Carries::No;
}

} // namespace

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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (auto& pidfd : killed) {
            pollfd ended{pidfd.get(), POLLIN, 0};
            for (;;) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
                if (ready >= 0 || errno != EINTR)
                    break;
            }
        }
        reap_orphans();
    }
    reap_orphans();
}

void end_run(pid_t pgid, std::string_view token)
{
    kill_group(pgid);
    kill_marked(token, pgid);
}

void kill_group(pid_t pgid)
{
    if (pgid <= 1)
        return;
    ::kill(-pgid, SIGKILL);
}

} // namespace process
