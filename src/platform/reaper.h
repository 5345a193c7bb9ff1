#pragma once

#include <sys/types.h>

#include <mutex>

// The one place that reaps what this process adopts as subreaper: orphans a
// run left behind are reaped as they end, by one thread woken by each end
// (SIGCHLD), whatever process group they joined, ours included.
//
// What is held per orphan: nothing. A live orphan costs no descriptor and no
// entry here; an ended one is a zombie only until the next pass. A pass reads
// the main thread's list of children (the kernel hands every adopted orphan
// to it) and asks each child there, without reaping, whether it ended.
//
// Whose children are never taken, so each is reaped by its own waiter:
// - children this process started through process:: (registered by track()
//   as they start, until their owner reaps them);
// - children that a pidfd in this process refers to: that is how a toolkit
//   waits for its own (GLib's child watches hold one per child) and how a
//   runner waits for its child. Whoever holds a pidfd on an orphan (a Stop
//   that pins what it kills) reaps nothing by it: it closes the pidfd and
//   calls nudge() or reap_now(), and the orphan is reaped then.
// A toolkit's child that ends in the moment between its start and its
// toolkit's pidfd_open is not told apart from an orphan.
namespace reaper {

// Taken while a child is started until it is registered. Only the main
// thread's starts need it: a child started by any other thread is on that
// thread's list, which no pass reads, until it is registered. So on any
// other thread this holds nothing, and starts never wait for one another;
// on the main thread it keeps a pass from seeing the child unregistered.
std::unique_lock<std::mutex> lock_for_spawn();
// `pid` was started here and its owner reaps it. Any thread; a short lock.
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
