#pragma once

#include "core/progress.h"
#include "platform/process.h"
#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The runners of the long and slow external steps. Both start the child
// with /dev/null as standard input, in a process group of its own and marked
// with a token of its own (process::run_marker). Whatever ends a run (Stop,
// the stop of the calling thread's task group, a budget overrun) kills the
// same: the child's whole group, then every descendant of this process that
// carries the run's token, wherever it went (a session of its own, orphaned
// to us). Nothing else is killed. Both answer how the child ended
// (process::Ended).
namespace proc {

// Takes one line of output (without its line end) and answers the text to
// show, or nothing. Called from the runner's thread.
using LineFilter = std::function<std::optional<std::string>(std::string_view line)>;

// Every line unchanged: the filter of every standard error.
std::optional<std::string> passthrough(std::string_view line);
// Lines holding "error:", "warning:" or "BUILD ", unchanged; nothing else.
std::optional<std::string> build_log_filter(std::string_view line);

// What the caller prepares; the runner sets the streams and the group.
struct Command {
    std::vector<std::string> argv; // argv[0] looked up on PATH
    std::filesystem::path cwd;     // empty: inherit
    std::vector<std::pair<std::string, std::string>> env;
};

// The waits of a streamed run. Production uses the defaults; tests shrink
// them so a 20-minute budget takes a moment.
struct StreamTiming {
    std::chrono::milliseconds budget = std::chrono::seconds(1200);
    // How often to look whether the child ended, only where the kernel has
    // no pidfd to wake on.
    std::chrono::milliseconds poll_interval{100};
    // After the child ends, how long in all to keep reading its output. A
    // process it left holding the pipes does not hold the run longer; what
    // it writes after that is dropped.
    std::chrono::milliseconds reader_wait{750};
    // A stream's batch is sent when it holds batch_bytes, or when this much
    // time has passed since its last send, looked at as lines arrive.
    std::chrono::milliseconds batch_interval{100};
    size_t batch_bytes = 4096;
};

// Runs a step whose output the user watches and may stop. Standard output
// goes through `stdout_filter`, standard error through passthrough, both to
// the reporter's sink as log batches; the answer holds every line. The child
// is registered for Stop under the reporter's key while it runs; a run that a
// Stop found is ended whole before its registration goes. A budget
// overrun ends the run, fails it and appends a note to `err`; so
// does the stop of the task group the calling thread belongs to, without the
// note. The sink is called only from the calling thread, never after this
// returns. Errors: the system's reason when the child cannot be started or
// waited for (the caller words its own message). Blocks; call it from a
// worker thread.
Result<process::Ended> run_streaming(const Command& command, progress::SharedReporter reporter,
                                     LineFilter stdout_filter, const StreamTiming& timing = {});

// Budgets callers give run_bounded.
inline constexpr std::chrono::milliseconds xcrun_budget = std::chrono::seconds(180);
inline constexpr std::chrono::milliseconds launch_capture_budget = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds git_budget = std::chrono::seconds(120);

// Runs a step that must not hang. Its standard output and error stay this
// process's own, so the answer holds none; nothing is registered for Stop. Past
// the budget the run is ended and the answer is "step exceeded its time
// budget"; the stop of the calling thread's task group ends it too. Other
// errors: the system's reason, as for run_streaming. `poll_interval` only
// matters where the kernel has no pidfd to wake on.
Result<process::Ended> run_bounded(const Command& command, std::chrono::milliseconds budget,
                                   std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));

} // namespace proc
