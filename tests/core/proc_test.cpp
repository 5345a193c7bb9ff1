/*
 * Tests proc's two ways of running a child: run_streaming and run_bounded. run_streaming captures
 * stdout and stderr, passes each line through a filter and sends the kept lines in batches to a
 * progress reporter. run_bounded only waits for an exit within a time budget. Recorder gives each
 * test a reporter whose sink stores every batch, and quick() shortens the runner's polling so the
 * tests finish fast. Several tests start a background grandchild and write its pid to a file, then
 * use pid_in_file and ends_eventually to check that a stop or a timeout ends the whole process
 * group and not just the shell. Tests that stop a key check is_cancelled and then call
 * cancel::begin on that key.
 */
#include "core/cancel.h"
#include "core/proc.h"
#include "platform/tasks.h"
#include "process_watch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using testing_support::ends_eventually;
using testing_support::pid_in_file;
using testing_support::TempDir;

namespace {

// A reporter whose log batches are kept; shared with the reader threads,
// which may outlive a test's run.
struct Recorded {
    // Guards logs against the reader threads, which call the sink, and the test thread, which
    // reads the logs.
    std::mutex mutex;
    std::vector<std::string> logs; // guarded by mutex
};

// Copies of a Recorder share one Recorded through the shared_ptr, so a temporary Recorder, as in
// Recorder().reporter("closing"), still leaves a live state behind its sink.
struct Recorder {
    std::shared_ptr<Recorded> state = std::make_shared<Recorded>();

    progress::SharedReporter reporter(const std::string& key) const
    {
        auto r = std::make_shared<progress::Reporter>();
        r->key = key;
        // The lambda captures the shared_ptr by value, so a call that arrives after the Recorder
        // is gone still writes into live memory. Any progress other than a Log batch fails the
        // test at once.
        r->sink = [state = state](const progress::Progress& p) {
            ASSERT_EQ(p.kind, progress::Progress::Kind::Log);
            std::lock_guard lock(state->mutex);
            state->logs.push_back(p.text);
        };
        return r;
    }
    // Returns a copy taken under the lock, so the caller can sort it or compare it without holding
    // the mutex.
    std::vector<std::string> logs() const
    {
        std::lock_guard lock(state->mutex);
        return state->logs;
    }
};

// Runs the script through sh -c and leaves the Command's other two members empty.
proc::Command sh(const std::string& script)
{
    return {{"sh", "-c", script}, {}, {}};
}

// Waits that make the runner quick in tests; no batching by time.
proc::StreamTiming quick()
{
    // A 5 ms poll keeps the runs short. A 24 hour batch interval means no batch goes out because
    // of elapsed time during a test, only when it reaches its size or when the stream ends.
    proc::StreamTiming t;
    t.poll_interval = 5ms;
    t.batch_interval = 24h;
    return t;
}

} // namespace

// passthrough returns its input unchanged, including trailing spaces and the empty string.
// build_log_filter keeps a line only if it matches a case-sensitive pattern: "Error:" is dropped
// while "error:" is kept, and "BUILD " with its space is kept while "BUILD" and "BUILDING" are
// not.
TEST(ProcFilters, PassthroughAndBuildLog)
{
    EXPECT_EQ(proc::passthrough("anything  "), "anything  ");
    EXPECT_EQ(proc::passthrough(""), "");
    struct Case {
        std::string line;
        bool kept;
    } cases[] = {
        {"/w/App.swift:3:5: error: cannot find 'x' in scope", true},
        {"warning: unused variable", true},
        {"** BUILD SUCCEEDED **", true},
        {"BUILD ", true},
        {"BUILD", false},
        {"BUILDING", false},
        {"Error: capitalised", false},
        {"CompileSwift normal arm64", false},
        {"", false},
    };
    // A kept line must come back byte for byte, with no trimming or rewriting by the filter.
    for (const auto& c : cases) {
        auto kept = proc::build_log_filter(c.line);
        EXPECT_EQ(kept.has_value(), c.kept) << c.line;
        if (kept) {
            EXPECT_EQ(*kept, c.line);
        }
    }
}

// A child that writes nothing produces no batch at all, not even an empty one. After the run the
// key has no registered process left.
TEST(RunStreaming, ChildWithoutOutputSucceedsAndSendsNothing)
{
    Recorder rec;
    auto r = proc::run_streaming({{"true"}, {}, {}}, rec.reporter("proc-quiet"), proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
    EXPECT_TRUE(r->success());
    EXPECT_TRUE(rec.logs().empty());
    EXPECT_TRUE(cancel::running("proc-quiet").empty());
}

TEST(RunStreaming, NonZeroExitIsNotSuccess)
{
    Recorder rec;
    auto r = proc::run_streaming(sh("exit 1"), rec.reporter("proc-exit"), proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success());
}

// pwd shows the working folder, echo shows the added variable, and read fails at once, which shows
// the child's stdin is at end of file rather than inherited.
TEST(RunStreaming, WorkingFolderAndEnvironmentReachTheChild)
{
    TempDir dir;
    Recorder rec;
    proc::Command command = sh("pwd; echo \"$TALLOX_PROC_VALUE\"; read line || echo 'stdin is empty'");
    command.cwd = dir.path();
    command.env = {{"TALLOX_PROC_VALUE", "set"}};
    auto r = proc::run_streaming(command, rec.reporter("proc-env"), proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    // The path has to match the folder's path string exactly, one line for each of the three
    // commands.
    EXPECT_EQ(r->out, dir.path().string() + "\nset\nstdin is empty\n");
}

// CRLF becomes LF, a lone "\r\n" after a line feed becomes an empty line, and the invalid byte
// \377 is replaced by three fixed bytes. The last line, which has no line feed, gets one in the
// capture. Stderr goes through the same steps.
TEST(RunStreaming, LineEndsAreNormalisedInCapturesAndBatches)
{
    Recorder rec;
    auto r = proc::run_streaming(sh("printf 'crlf\\r\\nplain\\n\\r\\nbad \\377 byte\\nno final newline'; "
                                    "printf 'err line\\r\\n' >&2"),
                                 rec.reporter("proc-lines"), proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "crlf\nplain\n\nbad \xEF\xBF\xBD byte\nno final newline\n");
    EXPECT_EQ(r->err, "err line\n");
    auto logs = rec.logs();
    // Stdout and stderr each send their own batch at stream end, and the order between the two
    // streams is not fixed, so the logs are sorted before comparing.
    std::sort(logs.begin(), logs.end());
    // A batch is its lines joined by line feeds without a final one, so the capture's trailing
    // "\n" is absent here.
    EXPECT_EQ(logs, (std::vector<std::string>{"crlf\nplain\n\nbad \xEF\xBF\xBD byte\nno final newline", "err line"}));
}

// The filter decides only what is shown. The capture in out keeps every line, including
// "CompileSwift" and "note", which the filter drops.
TEST(RunStreaming, FilteredOutputIsShownButEveryLineIsKept)
{
    Recorder rec;
    auto timing = quick();
    timing.batch_interval = 0ms; // every kept line is sent at once
    auto r = proc::run_streaming(sh("echo 'CompileSwift a.swift'; echo 'a.swift:1:1: error: bad'; echo "
                                    "note; "
                                    "echo 'warning: careful'; echo '** BUILD FAILED **'"),
                                 rec.reporter("proc-filter"), proc::build_log_filter, timing);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out,
              "CompileSwift a.swift\na.swift:1:1: error: "
              "bad\nnote\nwarning: careful\n** BUILD FAILED **\n");
    // With a zero batch interval each kept line goes out as a batch of its own, in output order.
    EXPECT_EQ(rec.logs(),
              (std::vector<std::string>{"a.swift:1:1: error: bad", "warning: careful", "** BUILD FAILED **"}));
}

TEST(RunStreaming, BatchIsSentWhenItReachesItsSize)
{
    Recorder rec;
    // 100 lines of 49 characters and a line feed: 4,096 bytes fill up with
    // the 82nd line; the rest waits for the end of the stream.
    auto r = proc::run_streaming(sh("i=0; while [ $i -lt 100 ]; do printf "
                                    "'%049d\\n' $i; i=$((i+1)); done"),
                                 rec.reporter("proc-batch"), proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    auto logs = rec.logs();
    ASSERT_EQ(logs.size(), 2u);
    // Batches are cut at 4,096 bytes counting line feeds. 81 lines make 4,050 bytes, and the 82nd
    // brings 4,100, so it closes the batch. The batch holds 82 lines joined by 81 line feeds,
    // which is 82 × 50 − 1 = 4,099 bytes.
    EXPECT_EQ(logs[0].size(), 82u * 50 - 1);
    // Joining the batches back with line feeds and adding a final one must rebuild the capture
    // exactly, so no line is lost or repeated at the cut.
    EXPECT_EQ(logs[0] + "\n" + logs[1] + "\n", r->out);
}

// When the program cannot be started, the run fails with the system's text for the start error
// rather than returning an Ended. No process stays registered under the key.
TEST(RunStreaming, StartErrorIsTheSystemReasonAndRegistersNothing)
{
    Recorder rec;
    auto r = proc::run_streaming({{"tallox-no-such-program"}, {}, {}}, rec.reporter("proc-missing"), proc::passthrough,
                                 quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    EXPECT_TRUE(cancel::running("proc-missing").empty());
}

TEST(RunStreaming, BudgetKillsTheGroupAndAddsTheNote)
{
    TempDir dir;
    auto pid_file = (dir / "grandchild").string();
    Recorder rec;
    pid_t grandchild = -1;
    Result<process::Ended> r;
    // A machine too slow to start the grandchild within the budget tries
    // again with a longer one.
    for (auto budget = 200ms; grandchild < 0 && budget < 60s; budget *= 2) {
        auto timing = quick();
        timing.budget = budget;
        r = proc::run_streaming(sh("sleep 300 & echo $! > '" + pid_file + "'; wait"), rec.reporter("proc-budget"),
                                proc::passthrough, timing);
        grandchild = pid_in_file(pid_file);
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_GT(grandchild, 1);
    EXPECT_FALSE(r->success());
    // The script writes nothing to stderr, so err holds only the runner's note, which starts with
    // a line feed.
    EXPECT_EQ(r->err, "\ntallox: this step ran past 20 minutes and was stopped.");
    // The grandchild was only waited on by sh, so its ending shows the whole process group was
    // killed.
    EXPECT_TRUE(ends_eventually(grandchild));
    EXPECT_TRUE(cancel::running("proc-budget").empty());
}

TEST(RunStreaming, StopKillsTheGroupWithoutTheNote)
{
    TempDir dir;
    auto pid_file = (dir / "grandchild").string();
    const std::string key = "proc-stop";
    Recorder rec;
    // The run blocks in wait, so it goes on another thread while this thread issues the Stop.
    auto run = std::async(std::launch::async, [&] {
        return proc::run_streaming(sh("echo working; sleep 300 & echo $! > '" + pid_file + "'; wait"),
                                   rec.reporter(key), proc::passthrough, quick());
    });
    pid_t grandchild = -1;
    // Polls every 10 ms for up to 3,000 rounds, about 30 s, until both the grandchild's pid is
    // written and the child is registered under the key, so stop_build has something to kill.
    for (int i = 0; i < 3000 && (grandchild < 0 || cancel::running(key).empty()); ++i) {
        std::this_thread::sleep_for(10ms);
        grandchild = pid_in_file(pid_file);
    }
    ASSERT_GT(grandchild, 1);
    // A Stop ends the group like a budget does, but err gets no note, and the output captured
    // before the Stop is kept.
    cancel::stop_build(key);
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "working\n");
    EXPECT_EQ(r->err, "");
    EXPECT_TRUE(ends_eventually(grandchild));
    EXPECT_TRUE(cancel::running(key).empty());
    // The key stays marked cancelled after the run; cancel::begin below clears it so later runs
    // with the same key start clean.
    EXPECT_TRUE(cancel::is_cancelled(key));
    cancel::begin(key);
}

TEST(RunStreaming, AStopAfterTheCallersLastLookEndsTheChildAsItStarts)
{
    // The Stop lands after the caller looked and before the child was
    // registered, where it finds nothing to kill.
    const std::string key = "proc-stop-early";
    auto reporter = std::make_shared<progress::Reporter>();
    reporter->key = key;
    // The reporter records the stop count as it stood at the caller's last look. Since stop_build
    // then raises the count, the run sees a Stop newer than that look and ends the child once it
    // is registered.
    reporter->stops_seen = cancel::stop_count(key);
    cancel::stop_build(key);
    // exec makes the sleep the child itself, so only a kill can end this run before 300 s.
    auto r = proc::run_streaming(sh("echo started; exec sleep 300"), reporter, proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success());
    EXPECT_TRUE(cancel::running(key).empty());

    // Without a look noted, an old Stop does not touch a new child.
    reporter->stops_seen.reset();
    // With stops_seen empty the runner has no look to compare with, so the raised stop count is
    // ignored and the child runs to a normal exit.
    r = proc::run_streaming(sh("echo started"), reporter, proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success());
    // Clears the cancelled mark left by the earlier stop_build.
    cancel::begin(key);
}

TEST(RunStreaming, ReturnsWhenABackgroundProcessKeepsThePipesOpen)
{
    TempDir dir;
    auto pid_file = (dir / "background").string();
    Recorder rec;
    auto timing = quick();
    // After the child exits, the readers wait at most 50 ms for the pipes to close before the run
    // returns anyway.
    timing.reader_wait = 50ms;
    // The background sleep inherits both pipes and outlives the child.
    auto r = proc::run_streaming(sh("sleep 300 & echo $! > '" + pid_file + "'"), rec.reporter("proc-background"),
                                 proc::passthrough, timing);
    // The background sleep is killed before the asserts, so it is not left running even when an
    // assert below fails.
    pid_t background = pid_in_file(pid_file);
    if (background > 1)
        ::kill(background, SIGKILL);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success());
    EXPECT_TRUE(cancel::running("proc-background").empty());
}

TEST(RunStreaming, LinesAcrossReadBlocksArriveWholeAndInOrder)
{
    // Several read blocks' worth: lines of every length up to a few hundred
    // bytes, multi-byte characters, Windows line ends, a line longer than any
    // block, and a last line without a line feed. Block edges fall anywhere.
    TempDir dir;
    std::string content, expected;
    for (int i = 0; i < 20000; ++i) {
        std::string line = std::to_string(i) + ":" + std::string(size_t(i * 7 % 300), i % 3 ? 'x' : 'y');
        if (i % 5 == 0)
            line += "é€";
        if (i == 10000)
            line += std::string(400000, 'L');
        content += line + (i % 11 == 0 ? "\r\n" : "\n");
        expected += line + "\n";
    }
    content += "no final newline";
    expected += "no final newline\n";
    // The content goes to a file and is printed by cat, so the bytes reach the runner in whatever
    // read sizes the pipe gives.
    testing_support::write_file(dir / "lines.txt", content);

    Recorder rec;
    auto r = proc::run_streaming({{"cat", (dir / "lines.txt").string()}, {}, {}}, rec.reporter("proc-blocks"),
                                 proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success());
    ASSERT_EQ(r->out.size(), expected.size());
    // The strings run to megabytes, so they are compared with == inside EXPECT_TRUE, and a failure
    // does not print their contents.
    EXPECT_TRUE(r->out == expected);
    // The batches, joined again, are every line once, in order.
    std::string shown;
    for (const auto& batch : rec.logs())
        shown += batch + "\n";
    EXPECT_TRUE(shown == expected);
}

// "short\n" is 6 bytes, and the 5,000-byte line takes the batch past 4,096, so both go out
// together and the long line is never split. "after" is sent at stream end.
TEST(RunStreaming, ALineLongerThanABatchIsSentWhole)
{
    Recorder rec;
    auto r = proc::run_streaming(sh("printf 'short\\n%05000d\\nafter' 0"), rec.reporter("proc-long-line"),
                                 proc::passthrough, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(rec.logs(), (std::vector<std::string>{"short\n" + std::string(5000, '0'), "after"}));
}

// The sink counts any call that comes after the run has returned. The grandchild ignores SIGPIPE,
// so a write to the closed pipe fails instead of killing it, and `|| exit 0` then ends the loop.
TEST(RunStreaming, NothingReachesTheSinkAfterTheRunReturns)
{
    // A grandchild keeps the pipes and writes after the child ended and the
    // run returned; its lines are dropped, never sent to a sink whose owner
    // may be gone.
    TempDir dir;
    auto pid_file = (dir / "grandchild").string();
    struct State {
        std::atomic<bool> returned{false};
        std::atomic<int> late{0};
    };
    auto state = std::make_shared<State>();
    auto reporter = std::make_shared<progress::Reporter>();
    reporter->key = "proc-late";
    reporter->sink = [state](const progress::Progress&) {
        if (state->returned)
            ++state->late;
    };
    auto timing = quick();
    timing.reader_wait = 50ms;
    timing.batch_interval = 0ms;
    auto r = proc::run_streaming(sh("(trap '' PIPE; sleep 0.2; i=0; while [ $i -lt "
                                    "100 ]; do echo late || exit 0; sleep 0.01; "
                                    "i=$((i+1)); done) & echo $! > '"
                                    + pid_file + "'; echo early"),
                                 reporter, proc::passthrough, timing);
    // Set as soon as the run returns, so every sink call from here on counts as late.
    state->returned = true;
    ASSERT_TRUE(r) << r.error();
    // Only the start is checked, because a late line may or may not have been read before the 50
    // ms reader wait ran out.
    EXPECT_TRUE(r->out.starts_with("early\n")) << r->out;
    // The grandchild ends once a write finds the pipe closed.
    pid_t grandchild = pid_in_file(pid_file);
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(ends_eventually(grandchild));
    EXPECT_EQ(state->late, 0);
}

// The arguments are the command, a 60 s budget and a 5 ms poll. exit_code holds the status of a
// normal exit, and `kill -9 $$` ends sh by a signal, which leaves exit_code empty.
TEST(RunBounded, AnswersTheExitStatus)
{
    auto ok = proc::run_bounded(sh("exit 0"), 60s, 5ms);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->success());
    auto failed = proc::run_bounded(sh("exit 7"), 60s, 5ms);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->exit_code, 7);
    EXPECT_FALSE(failed->success());
    auto signalled = proc::run_bounded(sh("kill -9 $$"), 60s, 5ms);
    ASSERT_TRUE(signalled) << signalled.error();
    EXPECT_EQ(signalled->exit_code, std::nullopt);
}

TEST(RunBounded, StartErrorIsTheSystemReason)
{
    auto r = proc::run_bounded({{"tallox-no-such-program"}, {}, {}}, 60s, 5ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

// Unlike run_streaming, an exceeded budget makes run_bounded return an error rather than an Ended.
// The same doubling loop waits until the grandchild's pid was written.
TEST(RunBounded, BudgetKillsTheGroup)
{
    TempDir dir;
    auto pid_file = (dir / "grandchild").string();
    pid_t grandchild = -1;
    Result<process::Ended> r;
    for (auto budget = 200ms; grandchild < 0 && budget < 60s; budget *= 2) {
        r = proc::run_bounded(sh("sleep 300 & echo $! > '" + pid_file + "'; wait"), budget, 5ms);
        grandchild = pid_in_file(pid_file);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "step exceeded its time budget");
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(ends_eventually(grandchild));
}

TEST(ProcStart, NothingStartsOnceTheApplicationIsClosing)
{
    // Closing is for good, so it happens in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string mark = (dir / "ran").string();
    EXPECT_EXIT(
        {
            tasks::close_process();
            // A program that cannot be started shows whether a start was
            // tried at all; one that can leaves a mark if it ran.
            for (auto argv : {std::vector<std::string>{"tallox-no-such-program"},
                              std::vector<std::string>{"sh", "-c", "touch '" + mark + "'"}}) {
                // For both the program that cannot start and the one that can, each runner must
                // answer with the closing error.
                auto bounded = proc::run_bounded({argv, {}, {}}, 60s, 5ms);
                auto streamed =
                    proc::run_streaming({argv, {}, {}}, Recorder().reporter("closing"), proc::passthrough, quick());
                // A null pointer stands for a run that succeeded, which fails the check like a
                // wrong message. std::_Exit leaves the child without running destructors or atexit
                // handlers.
                for (const auto* error : {bounded ? nullptr : &bounded.error(), streamed ? nullptr : &streamed.error()})
                    if (!error || *error != "the application is closing") {
                        std::fprintf(stderr, "answered: %s\n", error ? error->c_str() : "a run");
                        std::_Exit(1);
                    }
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The mark is checked in the parent after the child ends; its absence shows the sh command
    // never ran.
    EXPECT_FALSE(std::filesystem::exists(mark));
}
