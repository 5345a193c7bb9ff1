#include "platform/process.h"
#include "platform/process_testing.h"
#include "platform/process_tree.h"
#include "process_watch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

using testing_support::TempDir;

namespace {

// A child of ours in a session of its own, reaped by the caller.
process::Child started(const std::vector<std::string>& argv, const std::string& token = {})
{
    process::Options options;
    options.detach_terminal = true;
    options.streams = process::Streams::Inherited;
    options.run_token = token;
    auto child = process::spawn(argv, options);
    EXPECT_TRUE(child) << child.error().message;
    return child ? *child : process::Child{};
}

void end(const process::Child& child)
{
    process::kill_group(child.pid);
    process::reap(child.pid, nullptr);
}

} // namespace

// A program started with an empty environment (`env -i`) carries nothing,
// and is not taken for one still replacing its program, whose environment
// reads empty for a moment too and is asked again.
TEST(ProcessTree, AnEmptyEnvironmentCarriesNothing)
{
    const std::string marker = std::string(process::run_marker) + "=tree-token";
    auto marked = started({"sleep", "300"}, "tree-token");
    auto empty = started({"env", "-i", "sleep", "300"}, "tree-token");
    ASSERT_TRUE(testing_support::runs_program_eventually(marked.pid, "sleep"));
    ASSERT_TRUE(testing_support::runs_program_eventually(empty.pid, "sleep"));

    const struct {
        pid_t pid;
        std::string entry;
        process::Carries carries;
    } cases[] = {
        {marked.pid, marker, process::Carries::Yes},
        {marked.pid, marker + "x", process::Carries::No},
        {empty.pid, marker, process::Carries::No},
    };
    for (const auto& c : cases)
        EXPECT_EQ(process::carries(c.pid, c.entry), c.carries) << c.pid << " " << c.entry;
    end(marked);
    end(empty);
}

// A helper two levels down, under a parent in a session of its own, that
// cleared its environment: found by its parentage, frozen with the rest,
// and killed with them. A program of ours outside the run that hides the
// same way is left alone.
TEST(ProcessTree, KillRunTreeFindsWhatTheRunStartedByParentage)
{
    TempDir dir;
    const std::string d = dir.path().string();
    auto unrelated = started({"env", "-i", "sleep", "300"});
    auto run = started({"sh", "-c",
                        "setsid sh -c 'env -i sleep 300 & echo $! > \"$0/hidden\"; wait' '" + d + "' & echo $! > '" + d
                            + "/middle'; wait"},
                       "tree-run");
    const pid_t hidden = testing_support::wait_for_pid(d + "/hidden");
    const pid_t middle = testing_support::wait_for_pid(d + "/middle");
    ASSERT_TRUE(testing_support::runs_program_eventually(hidden, "sleep"));

    auto killed = process::kill_run_tree(run.pid, run.pid, std::string(process::run_marker) + "=tree-run",
                                         process::Orphans::Look);
    EXPECT_EQ(killed.size(), 3u);
    process::wait_ended(killed, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    for (pid_t pid : {run.pid, middle, hidden})
        EXPECT_FALSE(testing_support::is_alive(pid)) << pid;
    EXPECT_TRUE(testing_support::is_alive(unrelated.pid));

    process::reap(run.pid, nullptr);
    process::reap_orphans();
    end(unrelated);
}

// A run that starts hiding helpers as fast as it can while it is being
// ended: each is found through the shell that started it, which is stopped
// before its children are read, so none is left behind.
TEST(ProcessTree, KillRunTreeLeavesNothingOfARunThatKeepsForking)
{
    TempDir dir;
    const std::string pids = (dir / "pids").string();
    auto run = started({"sh", "-c",
                        "i=0; while [ $i -lt 3000 ]; do setsid env -i sleep 300 </dev/null >/dev/null 2>&1 & "
                        "echo $! >> '"
                            + pids + "'; i=$((i + 1)); done; wait"});
    auto count = [&] { return testing_support::read_json_lines(pids).size(); };
    for (int i = 0; i < 6000 && count() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(count(), 20u);

    auto killed = process::kill_run_tree(run.pid, run.pid, {}, process::Orphans::Look);
    process::wait_ended(killed, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    process::reap(run.pid, nullptr);
    process::reap_orphans();
    size_t alive = 0;
    for (const auto& pid : testing_support::read_json_lines(pids))
        alive += testing_support::is_alive(pid.get<pid_t>()) ? 1 : 0;
    EXPECT_EQ(alive, 0u) << "of " << count();
}
