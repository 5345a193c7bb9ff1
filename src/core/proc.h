#pragma once

#include "core/progress.h"
#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The runners of the long and slow external steps. Both start the child
// with /dev/null as standard input, in a process group of its own, and kill
// it only as a whole group.
namespace proc {

// Takes one line of output (without its line end) and answers the text to
// show, or nothing. Called from reader threads, so it must be thread-safe.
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

struct StreamingResult {
    std::string out;
    std::string err;
    bool success = false; // exited by itself with status 0
};

// The waits of a streamed run. Production uses the defaults; tests shrink
// them so a 20-minute budget takes a moment.
struct StreamTiming {
    std::chrono::milliseconds budget = std::chrono::seconds(1200);
    std::chrono::milliseconds poll_interval{100};
    // After the child ends, how long in all to wait for the two readers.
    std::chrono::milliseconds reader_wait{750};
    // A reader sends its batch when it holds batch_bytes, or when this much
    // time has passed since its last send, checked as each kept line arrives.
    std::chrono::milliseconds batch_interval{100};
    size_t batch_bytes = 4096;
};

// Runs a step whose output the user watches and may stop. Standard output
// goes through `stdout_filter`, standard error through passthrough, both to
// the reporter's sink as log batches; the answer holds every line. The child
// is registered for Stop under the reporter's key while it runs. A budget
// overrun kills the group, fails the run and appends a note to `err`.
// Errors: the system's reason when the child cannot be started or polled
// (the caller words its own message). Blocks; runs on a worker thread.
Result<StreamingResult> run_streaming(const Command& command, progress::SharedReporter reporter,
                                      LineFilter stdout_filter, const StreamTiming& timing = {});

struct ExitStatus {
    std::optional<int> code; // none when the child ended by a signal
    bool success() const { return code == 0; }
};

// Budgets callers give run_bounded.
inline constexpr std::chrono::milliseconds xcrun_budget = std::chrono::seconds(180);
inline constexpr std::chrono::milliseconds launch_capture_budget = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds git_budget = std::chrono::seconds(120);

// Runs a step that must not hang. Its standard output and error stay this
// process's own; nothing is read and nothing is registered for Stop. Past
// the budget the group is killed and the answer is "step exceeded its time
// budget". Other errors: the system's reason, as for run_streaming.
Result<ExitStatus> run_bounded(const Command& command, std::chrono::milliseconds budget,
                               std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));

// The whole text of one stream of a streamed child, shared by the runner and
// that stream's reader; no size limit.
struct Capture {
    std::mutex mutex;
    std::string text;    // guarded by mutex
    bool broken = false; // guarded by mutex; set when an append failed
};

// A copy of the capture's text; empty when an append once failed.
std::string clone_string(Capture& capture);

// Counts the readers that have finished, so the runner can wait for them.
struct DoneChannel {
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0; // guarded by mutex
    void signal();
    // Whether `count` readers finished by `deadline`.
    bool wait_for(int count, std::chrono::steady_clock::time_point deadline);
};

// The reader of one pipe: splits it into lines (a line feed ends a line and
// takes a carriage return before it along; a last line without one still
// counts), sends the kept lines in batches, captures every line, and at the
// end closes the pipe and signals `done`. Invalid UTF-8 is captured and
// shown with U+FFFD in its place.
void drain(int fd, LineFilter filter, progress::SharedReporter reporter, std::shared_ptr<Capture> capture,
           std::shared_ptr<DoneChannel> done, const StreamTiming& timing);

} // namespace proc
