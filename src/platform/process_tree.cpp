#include "platform/process_tree.h"

#include "platform/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The command name may hold spaces and parentheses, so fields are counted
// from the last ')'.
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
    const char* close = std::strrchr(text, ')');
    ProcStat stat;
    int ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &stat.state, &ppid, &pgrp) != 3)
        return std::nullopt;
    stat.ppid = ppid;
    stat.pgrp = pgrp;
    return stat;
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

size_t proc_files_opened_here()
{
    return t_opened;
}

} // namespace process
