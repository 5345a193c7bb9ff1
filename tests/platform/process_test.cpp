#include "platform/process.h"
#include "platform/process_testing.h"
#include "platform/process_tree.h"
#include "platform/tasks.h"
#include "process_watch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testing_support::TempDir;

namespace {

Result<process::Ended, process::Error> sh(const std::string& script, const process::Options& options = {})
{
    return process::run({"sh", "-c", script}, options);
}

} // namespace

TEST(Process, CollectsBothStreamsAndExitCode)
{
    auto out = sh("printf 'to out'; printf 'to err' >&2; exit 3");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, "to out");
    EXPECT_EQ(out->err, "to err");
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_FALSE(out->success());
}

TEST(Process, ChildKilledBySignalHasNoExitCode)
{
    auto out = sh("kill -9 $$");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, std::nullopt);
    EXPECT_FALSE(out->success());
}

TEST(Process, StartFailuresAreErrorsNeverExitCodes)
{
    TempDir dir;
    testing_support::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
    const std::string not_executable = (dir / "not-executable").string();
    // What a caller reads from the record, never from its message.
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string reason;
        std::string message;
    } cases[] = {
        {{"tallox-no-such-program"},
         ENOENT,
         "No such file or directory",
         "failed to run `tallox-no-such-program`: No such file or directory"},
        {{not_executable}, EACCES, "Permission denied", "failed to run `" + not_executable + "`: Permission denied"},
        {{}, 0, "no program given", "failed to run ``: no program given"},
    };
    for (const auto& c : cases) {
        auto out = process::run(c.argv);
        auto child = process::spawn(c.argv, {});
        for (const auto* error : {out ? nullptr : &out.error(), child ? nullptr : &child.error()}) {
            ASSERT_NE(error, nullptr) << c.message;
            EXPECT_EQ(error->kind, process::Error::Kind::NotStarted) << c.message;
            EXPECT_EQ(error->code, c.code) << c.message;
            EXPECT_EQ(error->reason, c.reason) << c.message;
            EXPECT_EQ(error->message, c.message);
        }
    }
}

TEST(Process, StandardInputIsNullUnlessFed)
{
    auto idle = process::run({"cat"});
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_EQ(idle->out, "");

    process::Options options;
    options.input = "hello\n";
    auto fed = process::run({"cat"}, options);
    ASSERT_TRUE(fed) << fed.error().message;
    EXPECT_EQ(fed->out, "hello\n");
}

TEST(Process, LargeInputAndOutputOnBothStreamsDoNotDeadlock)
{
    // Far more than a pipe holds, in every direction at once.
    process::Options options;
    options.input = std::string(4 << 20, 'x');
    auto out = sh("tee /dev/stderr", options);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, *options.input);
    EXPECT_EQ(out->err, *options.input);
}

TEST(Process, ChildThatStopsReadingItsInputDoesNotKillUs)
{
    process::Options options;
    options.input = std::string(4 << 20, 'x');
    auto out = sh("exec 0<&-; echo done", options);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, "done\n");
}

TEST(Process, WorkingFolderAndEnvironmentOverrides)
{
    TempDir dir;
    testing_support::ScopedEnv inherited("TALLOX_PROCESS_A", "parent");
    testing_support::ScopedEnv overridden("TALLOX_PROCESS_B", "parent");
    process::Options options;
    options.cwd = dir.path();
    options.env = {{"TALLOX_PROCESS_B", "child"}, {"TALLOX_PROCESS_C", "new"}};
    auto out = sh("pwd; echo \"$TALLOX_PROCESS_A $TALLOX_PROCESS_B $TALLOX_PROCESS_C\"", options);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, dir.path().string() + "\nparent child new\n");
}

TEST(Process, DescriptorsWithoutCloseOnExecDoNotLeak)
{
    int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    auto out = sh("test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed");
    ::close(leaked);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, "closed\n");
}

TEST(Process, GroupAndSessionOfTheChild)
{
    // Prints the shell's pid, process group and session.
    const std::string ids = "set -- $(cut -d' ' -f5,6 /proc/$$/stat); echo $$ $1 $2";
    auto parse = [](const std::string& text) {
        long pid = 0, pgid = 0, sid = 0;
        EXPECT_EQ(std::sscanf(text.c_str(), "%ld %ld %ld", &pid, &pgid, &sid), 3) << text;
        return std::tuple{pid, pgid, sid};
    };

    // A child its caller keeps shares our group unless asked otherwise.
    auto shared = process::spawn({"sh", "-c", ids}, {});
    ASSERT_TRUE(shared) << shared.error().message;
    std::string shared_out;
    char chunk[256];
    for (ssize_t n; (n = ::read(shared->out_fd, chunk, sizeof chunk)) > 0;)
        shared_out.append(chunk, static_cast<size_t>(n));
    ::close(shared->out_fd);
    ::close(shared->err_fd);
    process::reap(shared->pid, nullptr);
    auto [pid1, pgid1, sid1] = parse(shared_out);
    EXPECT_EQ(pgid1, getpgrp());
    EXPECT_EQ(sid1, getsid(0));

    // run gives every program a group of its own, asked or not, so that its
    // end takes along whatever the program started.
    process::Options own;
    own.own_group = true;
    for (const auto& options : {process::Options{}, own}) {
        auto grouped = sh(ids, options);
        ASSERT_TRUE(grouped) << grouped.error().message;
        auto [pid2, pgid2, sid2] = parse(grouped->out);
        EXPECT_EQ(pgid2, pid2);
        EXPECT_EQ(sid2, getsid(0));
    }

    process::Options detached;
    detached.detach_terminal = true;
    auto session = sh(ids, detached);
    ASSERT_TRUE(session) << session.error().message;
    auto [pid3, pgid3, sid3] = parse(session->out);
    EXPECT_EQ(pgid3, pid3);
    EXPECT_EQ(sid3, pid3);
}

TEST(Process, TimeLimitKillsTheWholeGroup)
{
    // The grandchild holds the pipes open too; its pid goes to a file
    // because the output of a run cut off by its limit is not answered.
    // A machine too slow to start it within the limit just tries again
    // with a longer one.
    TempDir dir;
    auto pid_file = dir / "grandchild";
    pid_t grandchild = -1;
    for (auto limit = 200ms; grandchild < 0 && limit < 60s; limit *= 2) {
        process::Options options;
        options.own_group = true;
        options.time_limit = limit;
        auto out = sh("sleep 300 & echo $! > '" + pid_file.string() + "'; wait", options);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, "`sh` ran past its time limit and was stopped");
        grandchild = testing_support::pid_in_file(pid_file);
    }
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(testing_support::ends_eventually(grandchild));
}

TEST(Process, ChildThatEndedBeforeTheLimitAnswersThoughItsStreamsStayOpen)
{
    // The background sleep keeps both pipes open after the shell ended.
    TempDir dir;
    auto pid_file = dir / "background";
    process::Options options;
    options.own_group = true;
    options.time_limit = 200ms;
    Result<process::Ended, process::Error> out;
    // A machine too slow to finish the shell within the limit tries again
    // with a longer one.
    for (; options.time_limit < 60s; *options.time_limit *= 2) {
        out = sh("sleep 300 & echo $! > '" + pid_file.string() + "'; echo printed; exit 4", options);
        if (out)
            break;
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, "printed\n");
    EXPECT_EQ(out->exit_code, 4);
    // The group went with the limit.
    EXPECT_TRUE(testing_support::ends_eventually(testing_support::pid_in_file(pid_file)));
}

TEST(Process, TimeLimitHoldsForAChildThatClosedItsStreams)
{
    process::Options options;
    options.own_group = true;
    options.time_limit = 300ms;
    auto out = sh("exec >&- 2>&-; sleep 300", options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, process::Error::Kind::TimeLimit);
    EXPECT_EQ(out.error().code, 0);
    // A caller that words its own message shows this one whole.
    EXPECT_EQ(out.error().reason, out.error().message);
    EXPECT_EQ(out.error().message, "`sh` ran past its time limit and was stopped");
}

TEST(Process, SpawnedChildWithPipesIsReadAndReaped)
{
    process::Options options;
    options.own_group = true;
    auto child = process::spawn({"sh", "-c", "echo out; echo err >&2"}, options);
    ASSERT_TRUE(child) << child.error().message;
    auto drain = [](int fd) {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return text;
    };
    EXPECT_EQ(drain(child->out_fd), "out\n");
    EXPECT_EQ(drain(child->err_fd), "err\n");
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_EQ(process::exit_code_of(status), 0);
}

TEST(Process, SpawnWithInheritedStreamsGivesNoPipes)
{
    process::Options options;
    options.streams = process::Streams::Inherited;
    auto child = process::spawn({"true"}, options);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->out_fd, -1);
    EXPECT_EQ(child->err_fd, -1);
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_EQ(process::exit_code_of(status), 0);
}

TEST(Process, SpawnRefusesInput)
{
    process::Options options;
    options.input = "x";
    auto child = process::spawn({"cat"}, options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, process::Error::Kind::NotStarted);
    EXPECT_EQ(child.error().reason, "input can only be fed by process::run");
    EXPECT_EQ(child.error().message, "failed to run `cat`: input can only be fed by process::run");
}

TEST(Process, KillGroupStopsAGrandchildAndRefusesGroupZero)
{
    // Group 0 would mean our own group: refusing it is what lets us go on.
    process::kill_group(0);

    process::Options options;
    options.own_group = true;
    auto child = process::spawn({"sh", "-c", "sleep 300 & echo $!; wait"}, options);
    ASSERT_TRUE(child) << child.error().message;
    std::string line;
    char c;
    while (::read(child->out_fd, &c, 1) == 1 && c != '\n')
        line += c;
    pid_t grandchild = std::stoi(line);
    process::kill_group(child->pid);
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(testing_support::ends_eventually(grandchild));
    ::close(child->out_fd);
    ::close(child->err_fd);
}

namespace {

// Starts `script` in a group of its own, marked with `token`.
process::Child start_marked(const std::string& script, const std::string& token)
{
    process::Options options;
    options.own_group = true;
    options.streams = process::Streams::Inherited;
    options.env = {{process::run_marker, token}};
    auto child = process::spawn({"sh", "-c", script}, options);
    EXPECT_TRUE(child) << child.error().message;
    return child ? *child : process::Child{};
}

} // namespace

TEST(RunMarker, KillMarkedEndsTheRunWhereverItWentAndNothingElse)
{
    ASSERT_TRUE(process::become_subreaper());
    TempDir dir;
    const std::string token = process::new_run_token();
    EXPECT_NE(token, process::new_run_token());
    // One helper leaves the group in a session of its own, another is
    // orphaned at once (its parent exits) and comes to us.
    auto run = start_marked("setsid sleep 300 & echo $! > '" + (dir / "session").string()
                                + "'; "
                                  "(sleep 300 & echo $! > '"
                                + (dir / "orphan").string() + "'); exec sleep 300",
                            token);
    // Unrelated: another run's token, and one that only begins like ours.
    auto other = start_marked("exec sleep 300", process::new_run_token());
    auto lookalike = start_marked("exec sleep 300", token + "0");
    pid_t session = testing_support::wait_for_pid((dir / "session").string());
    pid_t orphan = testing_support::wait_for_pid((dir / "orphan").string());
    ASSERT_GT(session, 1);
    ASSERT_GT(orphan, 1);
    // A look finds a process by the token in its environment, which reads
    // empty while the process execs; the helpers are killed once they run.
    ASSERT_TRUE(testing_support::runs_program_eventually(session, "sleep"));
    ASSERT_TRUE(testing_support::runs_program_eventually(orphan, "sleep"));

    process::kill_marked(token);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(testing_support::gone_eventually(session));
    EXPECT_TRUE(testing_support::gone_eventually(orphan));
    EXPECT_TRUE(testing_support::is_alive(other.pid));
    EXPECT_TRUE(testing_support::is_alive(lookalike.pid));

    process::kill_marked(""); // kills nothing
    EXPECT_TRUE(testing_support::is_alive(other.pid));
    for (const auto& child : {other, lookalike}) {
        process::kill_group(child.pid);
        process::reap(child.pid, nullptr);
    }
}

TEST(RunMarker, ReapOrphansTakesOrphansButLeavesOurOwnChildren)
{
    ASSERT_TRUE(process::become_subreaper());
    TempDir dir;
    // The subshell exits at once, so the sleep is reparented to us.
    auto parent = start_marked("(sleep 300 & echo $! > '" + (dir / "orphan").string() + "')", "reap-test");
    process::reap(parent.pid, nullptr);
    pid_t orphan = testing_support::wait_for_pid((dir / "orphan").string());
    ASSERT_GT(orphan, 1);
    // Our own child, ended but not yet reaped by its owner.
    auto own = start_marked("exit 7", "reap-test-own");
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(own.pid), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ended.si_status, 7);

    ::kill(orphan, SIGKILL);
    ASSERT_TRUE(testing_support::ends_eventually(orphan));
    process::reap_orphans();
    EXPECT_TRUE(testing_support::gone_eventually(orphan));
    int status = 0;
    ASSERT_EQ(::waitpid(own.pid, &status, 0), own.pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(RunMarker, AnOrphanIsReapedAsItEndsThoughNoRunEndsAfterIt)
{
    // As a subreaper this process adopts whatever a run leaves behind; an
    // orphan that ends later, killed by anyone, must not stay a zombie of
    // ours until some other run happens to end. (Orphans in our own process
    // group are left alone: the toolkit's children share it.)
    ASSERT_TRUE(process::become_subreaper());
    auto left = process::run({"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(left) << left.error().message;
    const pid_t orphan = static_cast<pid_t>(std::stol(left->out));
    ASSERT_GT(orphan, 1);
    ASSERT_TRUE(testing_support::runs_program_eventually(orphan, "sleep"));

    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(testing_support::gone_eventually(orphan));
}

TEST(Runner, AStopDescriptorEndsTheRunWithItsGroup)
{
    TempDir dir;
    const std::string pid_file = (dir / "helper").string();
    process::Options options;
    options.own_group = true;
    auto runner =
        process::Runner::start({"sh", "-c", "sleep 300 & echo $! > '" + pid_file + "'; exec sleep 300"}, options);
    ASSERT_TRUE(runner) << runner.error().message;
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::thread stopper([&] {
        testing_support::wait_for_pid(pid_file);
        (void)!::write(stop[1], "x", 1);
    });
    process::Supervision supervision;
    supervision.stop_fd = stop[0];
    struct Discard : process::Reader {
        char buffer[256];
        std::span<char> room(process::Stream) override { return buffer; }
        void received(process::Stream, size_t) override { }
    } discard;
    auto finished = runner->wait(&discard, supervision);
    stopper.join();
    ::close(stop[0]);
    ::close(stop[1]);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(finished->how, process::Ended::How::Stopped);
    EXPECT_EQ(finished->exit_code, std::nullopt);
    EXPECT_TRUE(testing_support::ends_eventually(testing_support::pid_in_file(pid_file)));
}

namespace {

// A stop descriptor for runs a test ends itself.
struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~StopPipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void trip() { (void)!::write(fds[1], "x", 1); }
};

// What ending one run that ran past its limit costs its thread, in /proc
// files opened, while `others` runs wait on threads of their own, as each
// command's run does.
size_t cost_of_ending_one_run_beside(size_t others)
{
    StopPipe stop;
    std::vector<std::thread> waiting;
    std::atomic<size_t> started{0};
    for (size_t i = 0; i < others; ++i)
        waiting.emplace_back([&] {
            process::Options options;
            options.stop_fd = stop.fds[0];
            options.time_limit = std::nullopt; // ended by the stop below
            ++started;
            (void)process::run({"sleep", "300"}, options);
        });
    // Each run's child is there before the one measured ends: the old walk
    // would have found them all.
    for (int i = 0; i < 6000 && started < others; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(started, others);

    process::Options options;
    options.time_limit = 0ms;
    const size_t before = process::proc_files_opened_here();
    auto ended = process::run({"sh", "-c", "sleep 300 & sleep 300 & wait"}, options);
    const size_t cost = process::proc_files_opened_here() - before;
    EXPECT_FALSE(ended);
    if (!ended) {
        EXPECT_EQ(ended.error().kind, process::Error::Kind::TimeLimit);
    }

    stop.trip();
    for (auto& thread : waiting)
        thread.join();
    return cost;
}

} // namespace

TEST(Reaping, EndingARunCostsNoMoreWithOtherRunsInFlight)
{
    ASSERT_TRUE(process::become_subreaper());
    const size_t alone = cost_of_ending_one_run_beside(1);
    const size_t crowded = cost_of_ending_one_run_beside(40);
    EXPECT_EQ(crowded, alone);
}

TEST(Run, EveryRunHasATimeLimitWhenItsCallerNamesNone)
{
    // Tests shorten every limit; the default stands for a caller that named
    // none (a program that hangs would otherwise hold its caller for ever;
    // this one ends by itself long after a limit).
    ::setenv(process::limit_override_env, "300", 1);
    auto out = sh("exec sleep 60");
    ::unsetenv(process::limit_override_env);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, process::Error::Kind::TimeLimit);
    EXPECT_EQ(out.error().message, "`sh` ran past its time limit and was stopped");
    EXPECT_EQ(process::failure_text(out.error(), "Couldn't start sh (", ")"),
              "`sh` ran past its time limit and was stopped");
    auto missing = process::run({"tallox-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(process::failure_text(missing.error(), "Couldn't start it (", ")"),
              "Couldn't start it (No such file or directory)");
}

TEST(Run, TheStopOfItsTaskGroupEndsARunThatNamedNoStop)
{
    // A run on a task group's thread ends as the group stops, whether or not
    // its caller remembered the group; once stopping, nothing starts.
    TempDir dir;
    const std::string started = (dir / "started").string();
    Result<process::Ended, process::Error> first, second;
    {
        tasks::Group group;
        ASSERT_TRUE(group.spawn([&] {
            first = sh("echo $$ > '" + started + "'; exec sleep 60");
            second = sh("exit 0");
        }));
        ASSERT_GT(testing_support::wait_for_pid(started), 1);
        group.stop();
        group.join();
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, process::Error::Kind::Stopped);
    EXPECT_EQ(first.error().message, "the application is closing");
    EXPECT_TRUE(testing_support::ends_eventually(testing_support::pid_in_file(started)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, process::Error::Kind::Stopped);
}

namespace {

std::atomic<int> g_foreign_calls{0};

} // namespace

TEST(Reaping, AToolkitsHandlerOfSigchldStillHearsItAndOrphansAreStillReaped)
{
    ASSERT_TRUE(process::become_subreaper());
    // A toolkit that reaps its own children puts its handler over ours and
    // hands nothing on.
    struct sigaction foreign {
    }, before{};
    foreign.sa_handler = [](int) { ++g_foreign_calls; };
    sigemptyset(&foreign.sa_mask);
    foreign.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ASSERT_EQ(::sigaction(SIGCHLD, &foreign, &before), 0);
    // Any pass of the reaper (a run's end, an orphan's) puts ours back in
    // front of it.
    process::reap_orphans();

    // An orphan handed to us without a word: its parent is not ours, so
    // only its own end tells us of it.
    TempDir dir;
    const std::string middle = (dir / "middle").string(), orphan_file = (dir / "orphan").string();
    process::Options own_group;
    own_group.own_group = true;
    own_group.streams = process::Streams::Inherited;
    auto run = process::spawn({"sh", "-c",
                               "sh -c 'sleep 300 & echo $! > \"$1\"; exec sleep 300' sh '" + orphan_file
                                   + "' & echo $! > '" + middle + "'; exec sleep 300"},
                              own_group);
    ASSERT_TRUE(run) << run.error().message;
    const pid_t orphan = testing_support::wait_for_pid(orphan_file);
    ASSERT_GT(orphan, 1);
    ASSERT_TRUE(testing_support::runs_program_eventually(orphan, "sleep"));
    ::kill(testing_support::wait_for_pid(middle), SIGKILL);

    const int heard = g_foreign_calls;
    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(testing_support::gone_eventually(orphan));
    for (int i = 0; i < 6000 && g_foreign_calls == heard; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(g_foreign_calls, heard) << "the toolkit's handler never heard of it";

    process::kill_group(run->pid);
    process::reap(run->pid, nullptr);
}

namespace {

// The pids a shell script printed, one a line.
std::vector<pid_t> pids_in(const std::string& text)
{
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    for (long pid; lines >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

size_t open_descriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

} // namespace

TEST(Reaping, AnOrphanThatJoinsOurOwnProcessGroupIsReaped)
{
    ASSERT_TRUE(process::become_subreaper());
    // The helper moves into this process's group and outlives the run.
    const std::string join =
        "perl -MPOSIX -e 'POSIX::setpgid(0, $ARGV[0]) or exit 3; exec qw(sleep 300)' " + std::to_string(::getpgrp());
    auto left = process::run({"sh", "-c", join + " >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(left) << left.error().message;
    const pid_t orphan = static_cast<pid_t>(std::stol(left->out));
    ASSERT_GT(orphan, 1);
    ASSERT_TRUE(testing_support::runs_program_eventually(orphan, "sleep"));
    auto stat = process::stat_of(orphan);
    ASSERT_TRUE(stat);
    ASSERT_EQ(stat->pgrp, ::getpgrp()) << "the helper never joined our group";
    ASSERT_EQ(stat->ppid, ::getpid());

    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(testing_support::gone_eventually(orphan));
}

TEST(Reaping, AChildThatSomeoneHereWatchesThroughAPidfdIsLeftToThem)
{
    // As a toolkit does: a child of our own group, started without us,
    // that it waits for through a pidfd of its own.
    ASSERT_TRUE(process::become_subreaper());
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // It ends only once it is watched.
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);
        ::_exit(7);
    }
    ::close(go[0]);
    process::Fd watch(process::open_pidfd(child));
    ASSERT_GE(watch.get(), 0);
    ::close(go[1]);
    pollfd ended{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 60'000), 1);

    process::reap_orphans();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(watch.get()), &info, WEXITED), 0) << std::strerror(errno);
    EXPECT_EQ(info.si_pid, child);
    EXPECT_EQ(info.si_status, 7);
}

TEST(Reaping, AThousandLiveOrphansHoldNoDescriptorsAndRunsStillAnswer)
{
    ASSERT_TRUE(process::become_subreaper());
    const size_t before = open_descriptors();
    // Helpers in sessions of their own, each left behind by its run.
    process::Options options;
    options.time_limit = std::nullopt; // it ends by itself once they started
    auto left = process::run(
        {"sh", "-c", "i=0; while [ $i -lt 1000 ]; do setsid sleep 300 >/dev/null 2>&1 & echo $!; i=$((i + 1)); done"},
        options);
    ASSERT_TRUE(left) << left.error().message;
    const std::vector<pid_t> orphans = pids_in(left->out);
    ASSERT_EQ(orphans.size(), 1000u);
    for (pid_t orphan : orphans)
        ASSERT_TRUE(testing_support::runs_program_eventually(orphan, "sleep")) << orphan;
    // Every one of them has come to us and a pass has looked at them.
    process::reap_orphans();

    EXPECT_LE(open_descriptors(), before + 4) << "descriptors held for live orphans";
    auto answered = process::run({"sh", "-c", "echo still here"});
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->out, "still here\n");

    for (pid_t orphan : orphans)
        ::kill(orphan, SIGKILL);
    for (pid_t orphan : orphans)
        ASSERT_TRUE(testing_support::gone_eventually(orphan)) << orphan;
}

namespace {

// Holds the first start made while armed, between the child's start and its
// registration, until released.
struct HeldStart {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;    // guarded by mutex
    pid_t held = -1;       // guarded by mutex
    bool released = false; // guarded by mutex
};
HeldStart g_held_start;

void hold_start(pid_t pid)
{
    std::unique_lock lock(g_held_start.mutex);
    if (!g_held_start.armed)
        return;
    g_held_start.armed = false;
    g_held_start.held = pid;
    g_held_start.changed.notify_all();
    // Bounded, so a test that failed to release cannot hang the process.
    g_held_start.changed.wait_for(lock, std::chrono::minutes(2), [] { return g_held_start.released; });
}

// Runs `argv` on a thread of its own, its start held in hold_start; the
// start is released and the thread joined at the latest as this goes.
class HeldRun {
public:
    explicit HeldRun(std::vector<std::string> argv)
    {
        {
            std::lock_guard lock(g_held_start.mutex);
            g_held_start.armed = true;
            g_held_start.held = -1;
            g_held_start.released = false;
        }
        process::set_start_hook_for_tests(hold_start);
        m_thread = std::thread([this, argv = std::move(argv)] { m_result = process::run(argv); });
    }
    ~HeldRun()
    {
        release();
        if (m_thread.joinable())
            m_thread.join();
        process::set_start_hook_for_tests(nullptr);
    }
    // The held child's pid, once its start is held; -1 when it never was.
    pid_t held()
    {
        std::unique_lock lock(g_held_start.mutex);
        g_held_start.changed.wait_for(lock, std::chrono::minutes(1), [] { return g_held_start.held > 0; });
        return g_held_start.held;
    }
    void release()
    {
        std::lock_guard lock(g_held_start.mutex);
        g_held_start.released = true;
        g_held_start.changed.notify_all();
    }
    const Result<process::Ended, process::Error>& finish()
    {
        release();
        if (m_thread.joinable())
            m_thread.join();
        return m_result;
    }

private:
    Result<process::Ended, process::Error> m_result;
    std::thread m_thread;
};

} // namespace

TEST(Spawning, AStartNeverWaitsForAnotherAndAChildEndedBeforeItsRegistrationIsStillItsOwners)
{
    ASSERT_TRUE(process::become_subreaper());
    HeldRun held_run({"sh", "-c", "exit 5"});
    const pid_t held = held_run.held();
    ASSERT_GT(held, 1) << "the start was never held";

    // Another start, on another thread, while that one is held.
    auto other = std::async(std::launch::async, [] { return process::run({"sh", "-c", "echo other"}); });
    const bool answered = other.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!answered)
        held_run.release();
    ASSERT_TRUE(answered) << "a start waited for another start";
    auto other_run = other.get();
    ASSERT_TRUE(other_run) << other_run.error().message;
    EXPECT_EQ(other_run->out, "other\n");

    // The held child ends before it is registered, and the reaper looks.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(held), &info, WEXITED | WNOWAIT), 0);
    process::reap_orphans();
    const auto& finished = held_run.finish();
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(finished->exit_code, 5);
}
