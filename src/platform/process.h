#pragma once

#include "platform/fd.h"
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

// The descriptor owner, under the name this module's callers know.
using Fd = fd::Fd;

// Where a spawned child's standard output and error go.
enum class Streams {
    Piped,     // to pipes the runner reads
    Inherited, // to this process's own standard output and error
};

// A run's time limit where its caller names none: a tool asked a quick
// question (a listing, a lookup). Callers whose program is of another kind
// name a limit fitting it.
inline constexpr std::chrono::seconds default_time_limit{30};
// `open`, which hands a link or a file to another program and returns.
inline constexpr std::chrono::seconds hand_over_time_limit{10};
// Tests shorten every run's time limit to this many milliseconds.
inline constexpr const char* limit_override_env = "TALLOX_TEST_PROGRAM_LIMIT_MS";

struct Options {
    std::filesystem::path cwd;                            // empty: inherit
    std::vector<std::pair<std::string, std::string>> env; // set in the child, overriding
    std::optional<std::string> input;                     // fed to standard input (run only); none: /dev/null
    // The child leads a new process group, which its end takes along. run
    // always starts it so, whatever this says.
    bool own_group = false;
    // The child starts a new session of its own: no controlling terminal,
    // and it leads a new process group as with own_group.
    bool detach_terminal = false;
    Streams streams = Streams::Piped; // Runner::start; run always collects both
    // run only: past this the child and its whole group are killed and run
    // answers a time-limit error; a child that had already ended answers its
    // output, whatever it left holding its streams. Every run has one unless
    // its caller knowingly sets none for a program bounded elsewhere.
    std::optional<std::chrono::milliseconds> time_limit = default_time_limit;
    // run only: readable when the run must stop besides what every run
    // watches (the application's end, tasks::close_process, and the stop of
    // the task group on whose thread it runs): the child is ended and run
    // answers a Stopped error at once. -1: none.
    int stop_fd = -1;
    // With piped streams: each pipe's size where the kernel allows it
    // (a roomier pipe lets a fast child write more per wake-up); 0 keeps the
    // kernel's own.
    size_t pipe_bytes = 0;
    // Set as run_marker in the child, which its descendants inherit, so
    // ending the run (Runner::end, kill_marked) reaches them wherever they went.
    // Empty: unmarked.
    std::string run_token;
};

// How a child ended, and what it wrote where the run collected it: the one
// answer of every run, here and in the core's runners.
struct Ended {
    enum class How {
        Exited,    // by itself, or by a signal from elsewhere
        Stopped,   // a stop ended it (Supervision::stop_fd)
        TimeLimit, // the deadline ended it
    };
    How how = How::Exited;
    std::optional<int> exit_code; // none when a signal ended it
    std::string out;              // empty where the run hands output elsewhere
    std::string err;
    // It exited with status 0 before any deadline ended it.
    bool success() const { return how != How::TimeLimit && exit_code == 0; }
};

// Why a child could not be run. `message` is what the user reads; `kind`
// and `code` say what happened.
struct Error {
    enum class Kind {
        NotStarted, // no program given, or the system refused to start it
        Wait,       // waiting for the child or its streams failed
        TimeLimit,  // it ran past run's time limit and was killed
        Stopped,    // run's stop_fd ended it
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

// Runs argv (argv[0] looked up on PATH) to completion in a process group of
// its own, collecting both streams until they close or its time limit comes.
// A program that cannot be started is an error, never an exit code; so is
// one past its time limit, or one that the application's end or its task
// group's stop ended (nothing starts once either came).
Result<Ended, Error> run(const std::vector<std::string>& argv, const Options& options = {});

// The user's message for a run that failed: `not_started` and `tail` around
// the system's reason when the program could not be started ("Couldn't
// start simctl (" … ")"), else the error's own message, which says that it
// ran past its time limit or that the application is closing.
std::string failure_text(const Error& error, std::string_view not_started, std::string_view tail = {});

// Which of a child's output streams.
enum class Stream { Out, Err };

// Takes a running child's output as it arrives. Called on the thread that
// waits for the run, never after the wait returns.
class Reader {
public:
    virtual ~Reader() = default;
    // Where the next read of `stream` goes; never empty.
    virtual std::span<char> room(Stream stream) = 0;
    // `size` bytes arrived at the start of the last room(stream); 0 means
    // the stream ended (its end, or a read that failed).
    virtual void received(Stream stream, size_t size) = 0;
};

// What ends a supervised run besides the child's own end.
struct Supervision {
    using Clock = std::chrono::steady_clock;
    // At the deadline whatever is left of the run is ended. A child that had
    // ended already keeps its answer; one still running is killed, and then
    enum class AtDeadline {
        Abandon, // the wait answers at once, its streams unread
        Finish,  // the wait goes on as after any end, reading what is left
    };
    std::optional<Clock::time_point> deadline;
    AtDeadline at_deadline = AtDeadline::Abandon;
    // Readable when the run must stop (a task group's stop): the run is
    // ended and the wait goes on as after any end. The application's end and
    // the stop of the task group on whose thread the wait runs do the same
    // without being named here. -1: none.
    int stop_fd = -1;
    // Once the child has ended, how long to go on reading streams that
    // something it left behind holds open; none: until they close or the
    // deadline comes. What is waiting in them then is still taken.
    std::optional<std::chrono::milliseconds> drain;
    // How often to look whether the child ended, only where the kernel has
    // no pidfd to wake on.
    std::chrono::milliseconds poll_interval{100};
};

// One started child, owned by the thread that waits for it: its pid (kept
// unreaped, so a kill that races with its end never signals a stranger),
// the pidfd that wakes the wait when it ends, its pipes and the input still
// to feed. Both runners, process::run and the core's streamed and bounded
// steps, are its clients.
class Runner {
public:
    // Starts argv, with the input fed by wait().
    static Result<Runner, Error> start(const std::vector<std::string>& argv, const Options& options);

    Runner(Runner&& other) noexcept;
    Runner& operator=(Runner&&) = delete;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    // A child still running is ended; then it is reaped, and the reaper is
    // told, so what it left behind is reaped as it ends.
    ~Runner();

    pid_t pid() const { return m_pid; }
    // Its run marker's token; empty when unmarked.
    const std::string& token() const { return m_token; }

    // Feeds the input, hands each chunk of output to `reader` (null without
    // piped streams) and answers once the run is over as `supervision`
    // says; the output is the reader's, not the answer's. Error: waiting
    // failed; the run is ended.
    Result<Ended, Error> wait(Reader* reader, const Supervision& supervision);

    // Ends the run now: for a marked run what it started by parentage,
    // frozen first (process_tree.h); its group when it leads one (else the
    // child alone); then everything carrying its run marker. Only the waiting thread
    // calls it; another thread ends a run with kill_run_tree and kill_marked.
    void end();

private:
    Runner() = default;
    // Takes what is waiting in the pipes now, without waiting for more.
    void take_waiting(Reader* reader);
    // Reads one chunk of `stream` into the reader; closes it at its end.
    void read_into(Reader* reader, Stream stream);

    std::string m_name;
    pid_t m_pid = -1;
    bool m_leads_group = false;
    std::string m_token;
    std::optional<Ended> m_ended;
    Fd m_pidfd;
    Fd m_in;
    Fd m_out;
    Fd m_err;
    std::string m_input;
    size_t m_input_done = 0;
};

// Appends to a capture of a child's output that may grow to hundreds of
// megabytes. Past its first mebibyte it reserves a gibibyte of address
// space at once: pages are backed only as they are written (in huge pages
// where the kernel offers them), so the text is not copied each time it
// doubles and the peak stays near its size. False, with nothing appended,
// when memory ran out.
bool append_output(std::string& capture, std::string_view bytes);

// Makes this process the reaper of orphans among its descendants
// (PR_SET_CHILD_SUBREAPER), so what a run leaves behind stays below us
// rather than passing to init, and starts the thread that reaps them as they
// end. Call once at start-up, before any child starts; false when the
// kernel refused.
bool become_subreaper();

// The environment variable that marks every process of one run: the runner
// sets it in the child, and descendants inherit it.
inline constexpr const char* run_marker = "TALLOX_RUN";

// A fresh token for one run's marker, unique to this process and unguessable.
std::string new_run_token();

// SIGKILL to every descendant of this process that carries
// `run_marker`=token, again until a look finds none, so helpers that left
// the run's group or session end too. Only this process's own descendants
// are looked at, never the rest of the machine: as their subreaper it keeps
// below it whatever a run starts, orphans included. Only processes of the
// run carry its token. With a group `pgid` above 1, the descendants still
// in that group count as the run's too (one that is exiting may no longer
// show its token), and each look waits for what it killed to end, so what
// it leaves behind is found and reaped. An empty token and no group kill
// nothing.
void kill_marked(std::string_view token, pid_t pgid = 0);

// Reaps orphans reparented to this process that have ended, in whatever
// process group: its children that it did not start itself and that no
// pidfd here refers to (a toolkit waits for its own children through one).
// Once the process is a subreaper one thread does this as each ends; this is
// a pass on the calling thread. Reads only the main thread's list of
// children, and holds nothing for an orphan still running (reaper.h).
void reap_orphans();

// SIGKILL to a whole process group; pgids 0 and 1 are refused.
void kill_group(pid_t pgid);

} // namespace process
