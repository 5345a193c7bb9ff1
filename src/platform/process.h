#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The one place that starts child processes.
namespace process {

struct Options {
    std::filesystem::path cwd;                                    // empty: inherit
    std::vector<std::pair<std::string, std::string>> env;         // set in the child, overriding
    std::optional<std::string> input;                             // fed to standard input; none: /dev/null
    bool own_group = false;                                       // child leads a new process group
};

struct Output {
    std::optional<int> exit_code; // none when the child ended by a signal
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// Runs argv (argv[0] looked up on PATH) to completion, collecting both
// streams. A program that cannot be started is an error, never an exit code:
// "failed to run `NAME`: REASON".
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// A started child with its standard output and error as pipes (close-on-exec
// in the parent). The caller reads both and reaps the child.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};
Result<Child> spawn(const std::vector<std::string>& argv, const Options& options);

// SIGKILL to a whole process group; pgids 0 and 1 are refused.
void kill_group(pid_t pgid);

} // namespace process
