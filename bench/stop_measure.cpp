// Measures Stop against a plain killpg of the same processes, with many
// unrelated processes on the machine, interleaved round by round:
//
//   killpg     kill(-pgid, SIGKILL) of the streamed step's group
//   stop       cancel::stop_build: the group, then the run's marked
//              descendants, found by walking this process's own children
//   scan       the group, then the marked processes found by reading every
//              /proc/PID/environ and /proc/PID/stat on the machine, as Stop
//              did before it walked its own descendants
//
// Each figure is the time from the kill to the runner returned, and to its
// group gone (every member reaped). `stop` also says when stop_build itself
// returned.
//
//   stop_measure [UNRELATED [ROUNDS]]       default 1000 and 21

#include "core/cancel.h"
#include "core/proc.h"
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string read_whole(const std::string& path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The step's marker entry, read from its environment.
std::string marker_of(pid_t pid)
{
    const std::string env = read_whole("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = std::string(process::run_marker) + "=";
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, prefix.size(), prefix) == 0)
            return env.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

// Stop as it was before: every process on the machine is looked at.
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

bool carries(pid_t pid, const std::string& entry)
{
    const std::string env = read_whole("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; (at = env.find(entry, at)) != std::string::npos; ++at) {
        size_t end = at + entry.size();
        if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0'))
            return true;
    }
    return false;
}

void scan_reap_orphans()
{
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    each_process([&](pid_t pid) {
        const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        char state = '?';
        int ppid = 0, pgrp = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
            return;
        if (state == 'Z' && ppid == self && pgrp != own_group)
            ::waitpid(pid, nullptr, WNOHANG);
    });
}

void scan_kill_marked(const std::string& entry)
{
    const pid_t self = ::getpid();
    for (int round = 0; round < 64; ++round) {
        std::vector<int> killed;
        each_process([&](pid_t pid) {
            if (pid == self || !carries(pid, entry))
                return;
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0)
                return;
            if (carries(pid, entry) && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
                killed.push_back(pidfd);
            else
                ::close(pidfd);
        });
        if (killed.empty())
            break;
        for (int pidfd : killed) {
            pollfd ended{pidfd, POLLIN, 0};
            while (::poll(&ended, 1, 1000) < 0 && errno == EINTR) { }
            ::close(pidfd);
        }
        scan_reap_orphans();
    }
    scan_reap_orphans();
}

enum class Way { Killpg, Stop, Scan };

struct Sample {
    double kill_returned = 0; // the kill call itself
    double runner_returned = 0;
    double group_gone = 0;
};

// One streamed step with a helper in its group, ended one way.
Sample one(Way way, int round)
{
    struct Ready {
        std::atomic<bool> seen{false};
    };
    auto ready = std::make_shared<Ready>();
    auto reporter = std::make_shared<progress::Reporter>();
    reporter->key = "stop-measure-" + std::to_string(round);
    reporter->sink = [ready](const progress::Progress& p) {
        if (p.text.find("ready") != std::string::npos)
            ready->seen = true;
    };
    proc::StreamTiming timing;
    timing.batch_bytes = 1; // every line at once
    cancel::begin(reporter->key);

    Clock::time_point returned;
    std::thread run([&] {
        (void)proc::run_streaming({{"sh", "-c", "sleep 300 & echo ready; exec sleep 300"}, {}, {}}, reporter,
                                  proc::passthrough, timing);
        returned = Clock::now();
    });
    std::vector<uint32_t> pids;
    while ((pids = cancel::running(reporter->key)).empty() || !ready->seen)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto pgid = static_cast<pid_t>(pids.front());
    const std::string entry = way == Way::Scan ? marker_of(pgid) : std::string();

    Sample sample;
    const auto start = Clock::now();
    switch (way) {
    case Way::Killpg:
        ::kill(-pgid, SIGKILL);
        break;
    case Way::Stop:
        cancel::stop_build(reporter->key);
        break;
    case Way::Scan:
        ::kill(-pgid, SIGKILL);
        if (!entry.empty())
            scan_kill_marked(entry);
        break;
    }
    sample.kill_returned = ms_between(start, Clock::now());
    run.join();
    sample.runner_returned = ms_between(start, returned);
    // A helper that ended after the runner's last look is a zombie of ours
    // until the next one.
    while (::kill(-pgid, 0) == 0) {
        process::reap_orphans();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sample.group_gone = ms_between(start, Clock::now());
    cancel::begin(reporter->key);
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string load_average()
{
    std::string text = read_whole("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

} // namespace

int main(int argc, char** argv)
{
    const long unrelated = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    const int rounds = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 21;
    const std::string load_before = load_average();

    // Unrelated processes, started before this process becomes a subreaper:
    // their shell exits at once, so they pass to the machine's own reaper and
    // are none of ours.
    process::Options group;
    group.own_group = true;
    auto crowd = process::run({"sh", "-c",
                               "i=0; while [ $i -lt " + std::to_string(unrelated)
                                   + " ]; do sleep 600 >/dev/null 2>&1 & i=$((i+1)); done; echo $$"},
                              group);
    if (!crowd || !crowd->success()) {
        std::fprintf(stderr, "could not start the unrelated processes\n");
        return 1;
    }
    const pid_t crowd_group = static_cast<pid_t>(std::strtol(crowd->out.c_str(), nullptr, 10));
    if (!process::become_subreaper()) {
        std::fprintf(stderr, "could not become a subreaper\n");
        return 1;
    }
    long processes = 0;
    each_process([&](pid_t) { ++processes; });

    std::vector<double> returned[3], gone[3], stop_call;
    for (int round = 0; round < rounds; ++round) {
        for (Way way : {Way::Killpg, Way::Stop, Way::Scan}) {
            Sample s = one(way, round);
            returned[int(way)].push_back(s.runner_returned);
            gone[int(way)].push_back(s.group_gone);
            if (way == Way::Stop)
                stop_call.push_back(s.kill_returned);
        }
    }
    process::kill_group(crowd_group);

    const double base_returned = median(returned[0]), base_gone = median(gone[0]);
    std::printf("processes on the machine: %ld (%ld unrelated), rounds: %d, load average %s before, %s after\n",
                processes, unrelated, rounds, load_before.c_str(), load_average().c_str());
    std::printf("  median ms           runner returned   group gone   ratio to killpg (returned, gone)\n");
    const char* names[] = {"killpg", "stop", "scan (before)"};
    for (int way = 0; way < 3; ++way)
        std::printf("  %-16s %18.2f %12.2f   %.2f, %.2f\n", names[way], median(returned[way]), median(gone[way]),
                    median(returned[way]) / base_returned, median(gone[way]) / base_gone);
    std::printf("  stop_build itself returned after %.2f ms (median)\n", median(stop_call));
    return 0;
}
