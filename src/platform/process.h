#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one place that starts child processes.
namespace process {

// Owns a descriptor; closes it once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

private:
    int m_fd = -1;
};

// Where a spawned child's standard output and error go.
enum class Streams {
    Piped,     // to pipes the caller reads (Child::out_fd, Child::err_fd)
    Inherited, // to this process's own standard output and error
};

struct Options {
    std::filesystem::path cwd;                            // empty: inherit
    std::vector<std::pair<std::string, std::string>> env; // set in the child, overriding
    std::optional<std::string> input;                     // fed to standard input (run only); none: /dev/null
    bool own_group = false;                               // child leads a new process group
    // The child starts a new session of its own: no controlling terminal,
    // and it leads a new process group as with own_group.
    bool detach_terminal = false;
    Streams streams = Streams::Piped; // spawn only; run always collects both
    // run only: past this the child (its whole group when it leads one) is
    // killed and run answers a time-limit error; a child that had already
    // ended answers its output, whatever it left holding its streams.
    std::optional<std::chrono::milliseconds> time_limit;
    // spawn with piped streams: each pipe's size where the kernel allows it
    // (a roomier pipe lets a fast child write more per wake-up); 0 keeps the
    // kernel's own.
    size_t pipe_bytes = 0;
};

struct Output {
    std::optional<int> exit_code; // none when the child ended by a signal
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// Why a child could not be run. `message` is what the user reads; `kind`
// and `code` say what happened.
struct Error {
    enum class Kind {
        NotStarted, // no program given, or the system refused to start it
        Wait,       // waiting for the child or its streams failed
        TimeLimit,  // it ran past run's time limit and was killed
    };
    Kind kind = Kind::NotStarted;
    int code = 0; // the errno behind it; 0 where there is none
    // For callers that put their own words before it: the REASON of
    // "failed to run `NAME`: REASON" when the program did not start (the
    // system's words, such as "No such file or directory"), else the whole
    // message.
    std::string reason;
    std::string message;
};

// Runs argv (argv[0] looked up on PATH) to completion, collecting both
// streams until they close: a descendant that keeps them open holds run up,
// unless a time limit is set. A program that cannot be started is an error,
// never an exit code.
Result<Output, Error> run(const std::vector<std::string>& argv, const Options& options = {});

// A started child with its standard output and error as pipes (close-on-exec
// in the parent; -1 with Streams::Inherited). The caller reads both, closes
// them and reaps the child.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};
Result<Child, Error> spawn(const std::vector<std::string>& argv, const Options& options);

// Waits for a spawned child to end and reaps it; `status` may be null.
void reap(pid_t pid, int* status);

// How a child ended.
struct Ended {
    std::optional<int> exit_code; // none when a signal ended it
};

// Whether a spawned child has ended, without reaping it: while the zombie
// stays, its pid and group id cannot be reused, so a kill that races with
// its end never signals a stranger. Poll answers none while it runs; Block
// waits for its end. Error: the system's reason.
enum class Wait { Poll, Block };
Result<std::optional<Ended>> peek_exit(pid_t pid, Wait wait);

// A descriptor to wait on, and whether it became readable (or hung up).
struct Watch {
    int fd = -1;
    bool ready = false;
};

// Waits until one of `watches` (at most max_watches) is ready or `timeout`
// has passed; a signal ends the wait early with none ready. Error: the
// system's reason.
inline constexpr size_t max_watches = 8;
Result<void> wait_ready(std::span<Watch> watches, std::chrono::milliseconds timeout);

// Reads up to `size` bytes of a pipe into `data`: how many; 0 at its end or
// on a failure that ends it; none when a signal or an empty non-blocking
// pipe cut the read short.
std::optional<size_t> read_some(int fd, char* data, size_t size);

// Makes room for `needed` bytes in a capture of a child's output that may
// grow to hundreds of megabytes. Past its first mebibyte it reserves a
// gibibyte of address space at once: pages are backed only as they are
// written (in huge pages where the kernel offers them), so the text is not
// copied each time it doubles and the peak stays near its size. Where that
// much cannot be reserved it leaves the capture to grow the usual way.
void reserve_output(std::string& capture, size_t needed);

// A descriptor that becomes readable when the process ends (pidfd_open);
// -1 where the kernel offers none. The caller closes it.
int open_pidfd(pid_t pid);

// Makes this process the reaper of orphans among its descendants
// (PR_SET_CHILD_SUBREAPER), so what a run leaves behind stays below us
// rather than passing to init. Call once at start-up, before any child
// starts; false when the kernel refused.
bool become_subreaper();

// The environment variable that marks every process of one run: the runner
// sets it in the child, and descendants inherit it.
inline constexpr const char* run_marker = "TALLOX_RUN";

// A fresh token for one run's marker, unique to this process and unguessable.
std::string new_run_token();

// SIGKILL to every process that carries `run_marker`=token (never this one),
// again until a look finds none, so helpers that left the run's group or
// session end too. Only processes of the run carry its token. An empty token
// kills nothing.
void kill_marked(std::string_view token);

// Reaps orphans reparented to this process that have ended: its children
// that it did not start itself and that live outside its own process group
// (a toolkit's own children share that group and are left to it).
void reap_orphans();

// SIGKILL to a whole process group; pgids 0 and 1 are refused.
void kill_group(pid_t pgid);

// The exit code of a waitpid status; none when the child ended by a signal.
std::optional<int> exit_code_of(int wait_status);

} // namespace process
