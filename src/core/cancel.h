#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The registry behind Stop: which streamed children run for which project,
// and which projects were stopped. Two process-wide tables, each behind its
// own lock; no function holds both, and killing happens after release.
// Every function may be called from any thread.
namespace cancel {

// Clears the project's stopped mark. Called as a request for a new
// generation or rebuild arrives, so a Stop arriving after it stops that run,
// however late its thread starts.
void begin(std::string_view project_id);
bool is_cancelled(std::string_view project_id);

// Goes up with every Stop since launch and never down, so a run that noted
// it at its start knows whether a Stop came since.
uint64_t stop_count(std::string_view project_id);

// Called by the streaming runner only, around each child's life. (The word
// `register` itself is reserved in C++.) `run_token` is the child's run
// marker (process::run_marker): Stop also ends every process carrying it.
void register_pid(std::string_view project_id, uint32_t pid, std::string run_token = {});
// Removes the child's registration unless Stops found it beyond the first
// `stops_ended` of them: then it stays, and the answer is how many have
// found it, for the runner to end the whole run (helpers outside its group
// included) and call again. So a run is never forgotten before what a Stop
// that found it asked for is done, even when that Stop's own thread comes
// late and finds nothing. Before it leaves it waits (bounded) while a Stop
// still looks through the run, and until what Stops killed of the run has
// ended, so the child stays unreaped meanwhile and the run is over when its
// runner returns. Answers `stops_ended` once removed, and for a pid that is
// not registered; an emptied set stays.
uint64_t unregister_pid(std::string_view project_id, uint32_t pid, uint64_t stops_ended);

// The project's registered children, for tests and diagnostics.
std::vector<uint32_t> running(std::string_view project_id);

// Marks the project stopped and ends each registered child's run whole: by
// parentage (helpers that left its group and cleared their environment
// included) and every process marked with its run token, wherever it went.
// Never fails; the runners see their children exit and unregister.
void stop_build(std::string_view project_id);

// What Stop does the moment its request arrives, before the command has a
// thread: marks the project stopped, notes each registered child as found
// by a Stop, and kills its run by parentage (process::kill_run_tree), its
// processes frozen before any is killed so none is orphaned unseen. Never
// waits; an invalid id changes nothing.
void stop_groups(std::string_view project_id);

// The `stop_build` command, on its own thread after stop_groups: checks the
// id, ends whole the runs of the children a Stop found as it arrived, and
// answers null once their runners have seen them end (a bounded wait). A
// child registered after every Stop's arrival is never touched, nor is the
// project marked again: a Stop whose thread starts late must not stop a
// request that arrived after it.
Result<json> stop_build_command(const std::string& project_id);

} // namespace cancel
