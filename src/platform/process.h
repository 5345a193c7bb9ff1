#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The one place that starts child processes.
namespace process {

// Where a spawned child's standard output and error go.
enum class Streams {
    Piped,     // to pipes the caller reads (Child::out_fd, Child::err_fd)
    Inherited, // to this process's own standard output and error
};

struct Options {
    std::filesystem::path cwd;                                    // empty: inherit
    std::vector<std::pair<std::string, std::string>> env;         // set in the child, overriding
    std::optional<std::string> input;                             // fed to standard input (run only); none: /dev/null
    bool own_group = false;                                       // child leads a new process group
    // The child starts a new session of its own: no controlling terminal,
    // and it leads a new process group as with own_group.
    bool detach_terminal = false;
    Streams streams = Streams::Piped;                             // spawn only; run always collects both
    // run only: past this the child (its whole group when it leads one) is
    // killed and run answers a time-limit error; a child that had already
    // ended answers its output, whatever it left holding its streams.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct Output {
    std::optional<int> exit_code; // none when the child ended by a signal
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// Runs argv (argv[0] looked up on PATH) to completion, collecting both
// streams until they close: a descendant that keeps them open holds run up,
// unless a time limit is set. A program that cannot be started is an error,
// never an exit code: "failed to run `NAME`: REASON".
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// The REASON of run's or spawn's "failed to run `NAME`: REASON", for callers
// that word their own message; any other text comes back unchanged.
std::string failure_reason(const std::string& error, const std::string& name);

// A started child with its standard output and error as pipes (close-on-exec
// in the parent; -1 with Streams::Inherited). The caller reads both, closes
// them and reaps the child.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};
Result<Child> spawn(const std::vector<std::string>& argv, const Options& options);

// Waits for a spawned child to end and reaps it; `status` may be null.
void reap(pid_t pid, int* status);

// SIGKILL to a whole process group; pgids 0 and 1 are refused.
void kill_group(pid_t pgid);

// The exit code of a waitpid status; none when the child ended by a signal.
std::optional<int> exit_code_of(int wait_status);

} // namespace process
