#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

// What this process reads of its descendants through /proc: the walk that
// ending a run (process::kill_marked) and reaping orphans look through.
// Platform's own; the rest of the tree uses process.h.
namespace process {

// The children of every thread of `pid` (a child belongs to the thread that
// started it, and an adopted orphan to any thread of its reaper). A process
// that has ended, or that we may not look at, has none.
std::vector<pid_t> children_of(pid_t pid);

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

} // namespace process
