#pragma once

#include "platform/process.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Starting a child that the caller keeps: for tests, stand-ins and
// benchmarks, which start a server or a program and talk to it or hand it
// on. The application itself runs every child through process::run or
// process::Runner, which own its end.
namespace process {

// A started child with its standard output and error as pipes (close-on-exec
// in the parent; -1 with Streams::Inherited). The caller reads both, closes
// them and reaps the child.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};
Result<Child, Error> spawn(const std::vector<std::string>& argv, const Options& options);

// Called on the starting thread with each child's pid as it starts, before
// the reaper knows it as ours, so a test can hold a start there. Null: none.
using StartHook = void (*)(pid_t pid);
void set_start_hook_for_tests(StartHook hook);

// Waits for a spawned child to end and reaps it; `status` may be null.
void reap(pid_t pid, int* status);

// The exit code of a waitpid status; none when the child ended by a signal.
std::optional<int> exit_code_of(int wait_status);

} // namespace process
