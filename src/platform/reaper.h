#pragma once

#include <sys/types.h>

#include <mutex>

// The one place that reaps what this process adopts as subreaper: orphans a
// run left behind are reaped as they end, by one thread woken by each end,
// whose work per wake-up does not grow with the runs in flight. Children
// the process started itself are left to their owners.
namespace reaper {

// Held while a child is started and recorded, so a child that ends at once
// is never taken for an orphan.
std::unique_lock<std::mutex> lock_for_spawn();
// The caller holds lock_for_spawn(): `pid` was started here and its owner
// reaps it.
void track(pid_t pid);
// Its owner reaped it.
void forget(pid_t pid);

// Starts the reaping thread (once), woken by SIGCHLD and by nudge(). Call
// as the process becomes a subreaper, before children start.
void start();

// Something below us ended or was killed: orphans may have come to us.
// Cheap; any thread may call it.
void nudge();

// One reaping pass on the calling thread, for those that must know the
// orphans ended so far are reaped before they go on.
void reap_now();

} // namespace reaper
