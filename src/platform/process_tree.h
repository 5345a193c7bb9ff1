#pragma once

#include "platform/fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

// What this process reads of its descendants through /proc: the walk that
// ending a marked run looks through, the list the reaper reads, and the
// ending of one run by parentage that Stop uses. Besides Stop, the rest of
// the tree uses process.h.
namespace process {

// The children of every thread of `pid` (a child belongs to the thread that
// started it). A process that has ended, or that we may not look at, has
// none.
std::vector<pid_t> children_of(pid_t pid);

// The children of this process's main thread alone. The kernel hands an
// adopted orphan to a reaper's first living thread, which is the main
// thread, while children started by other threads stay theirs: so this list
// holds the orphans without growing with the runs other threads wait for.
std::vector<pid_t> main_thread_children();

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// State, parent and group from /proc/PID/stat; none for a process that is
// gone or that we may not look at.
std::optional<ProcStat> stat_of(pid_t pid);

// A descriptor that becomes readable when the process ends; -1 where the
// kernel offers none.
int open_pidfd(pid_t pid);

// Every descendant of this process, parents before their children. A look,
// not a snapshot: what forks or ends meanwhile may be missed or stale.
void each_descendant(const std::function<void(pid_t)>& visit);

// Whether the process's environment holds exactly `entry` ("NAME=VALUE").
// An ended process, one we may not read, and one started with an empty
// environment hold nothing. While a process replaces its program its
// environment reads empty for a moment: that is Unknown, to be asked again.
enum class Carries { No, Yes, Unknown };
Carries carries(pid_t pid, std::string_view entry);

// Kills one run whole by parentage, so that a helper which left the run's
// group and cleared its environment (as `setsid`, `env -i`, `sudo` do) is
// found through the process that started it. The run is `root`, which the
// caller keeps unreaped so its pid and group stay its own, with its group
// `pgid` (0: none) and every descendant of these; with Orphans::Look also
// the orphans it left to us that are in that group or carry `marker`
// ("NAME=VALUE"; empty: none), and their descendants. Each is stopped
// (SIGSTOP) as it is found and the look is repeated until it finds nothing
// new, so none escapes by forking or by its parent ending first; then all
// are killed at once. Answers a pidfd of each process killed, for
// wait_ended. Reads only the run's processes, and with Orphans::Look this
// process's direct children. It waits for nothing but, with Orphans::Look,
// for what it stopped to stop: a moment, and 200 ms at most.
enum class Orphans { Leave, Look };
std::vector<fd::Fd> kill_run_tree(pid_t root, pid_t pgid, std::string_view marker, Orphans orphans);

// Waits until each process behind the pidfds has ended, at most until
// `deadline` in all.
void wait_ended(const std::vector<fd::Fd>& pidfds, std::chrono::steady_clock::time_point deadline);

// How many /proc files the calling thread has opened here, so a test can
// see what a piece of work cost without timing it.
size_t proc_files_opened_here();

} // namespace process
