// Stop ends everything a run started: for each kind of run, helpers in the
// run's group, in a session of their own, and orphaned to us are all gone
// (and reaped) once the run returns, and an unrelated process lives on.

#include "agent/engine.h"
#include "core/cancel.h"
#include "core/proc.h"
#include "platform/process_testing.h"
#include "platform/tasks.h"
#include "process_watch.h"
#include "test_support.h"
#include "xcode/ios.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

struct Started {
    std::filesystem::path workspace;
    progress::SharedReporter reporter;
    tasks::Group group;
};

struct Case {
    const char* name;
    const char* program;               // the script runs under this name
    bool registered;                   // Stop finds it in the registry
    std::function<void(Started&)> run; // blocks until the run returns
    std::function<void(Started&)> stop;
};

void stop_project(Started& run)
{
    cancel::stop_build(run.reporter->key);
}
// Only Stop's first step, as its request arrives: the group killed, and the
// command's own thread not come yet when the runner sees the child die.
void stop_on_arrival(Started& run)
{
    cancel::stop_groups(run.reporter->key);
}
void close_app(Started& run)
{
    run.group.stop();
}

void agent_run(Started& r)
{
    (void)engine::run_agent(engine::Agent{engine::Engine::ClaudeCode, std::nullopt}, r.workspace, "Add a list",
                            std::nullopt, engine::Access::Write, r.reporter);
}
void xcode_build(Started& r)
{
    (void)ios::build_workspace(r.workspace, "com.example.app", "App", ios::Target::simulator(), r.reporter);
}

const Case cases[] = {
    {"agent run", "claude", true, agent_run, stop_project},
    {"xcodebuild build", "xcodebuild", true, xcode_build, stop_project},
    {"agent run, Stop's thread late", "claude", true, agent_run, stop_on_arrival},
    {"xcodebuild build, Stop's thread late", "xcodebuild", true, xcode_build, stop_on_arrival},
    {"streamed step, application closing", "xcodebuild", false,
     [](Started& r) {
         (void)r.group.spawn([&r] {
             (void)proc::run_streaming({{"xcodebuild"}, {}, {}}, r.reporter, proc::passthrough);
         });
         r.group.join();
     },
     close_app},
    {"bounded step, application closing", "xcrun", false,
     [](Started& r) {
         (void)r.group.spawn([] { (void)proc::run_bounded({{"xcrun"}, {}, {}}, proc::xcrun_budget); });
         r.group.join();
     },
     close_app},
};

const char* helpers = "sleep 300 & echo $! > \"$d/in-group\"\n"
                      "setsid sleep 300 & echo $! > \"$d/own-session\"\n"
                      "(sleep 300 & echo $! > \"$d/orphan\")\n"
                      "exec sleep 300\n";

} // namespace

TEST(StopSuite, NothingARunStartedSurvivesItsStop)
{
    ASSERT_TRUE(process::become_subreaper());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto bin = dir / "bin";
        testing_support::write_file(bin / c.program, "#!/bin/sh\nd='" + dir.path().string() + "'\n" + helpers, 0755);
        ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

        // Unrelated, though started by us too and in a group of its own.
        process::Options own_group;
        own_group.own_group = true;
        own_group.streams = process::Streams::Inherited;
        auto unrelated = process::spawn({"sleep", "300"}, own_group);
        ASSERT_TRUE(unrelated) << unrelated.error().message;

        Started run;
        run.workspace = dir / "workspace";
        std::filesystem::create_directories(run.workspace);
        auto reporter = std::make_shared<progress::Reporter>();
        reporter->key = "stop-suite-" + std::to_string(++n);
        reporter->sink = [](const progress::Progress&) {};
        run.reporter = reporter;
        cancel::begin(reporter->key);

        std::thread runner([&] { c.run(run); });
        std::vector<pid_t> helpers_started;
        for (const char* name : {"in-group", "own-session", "orphan"})
            helpers_started.push_back(testing_support::wait_for_pid((dir / name).string()));
        // One that left the group is found by its token alone, which a
        // process that is still exec'ing does not show yet.
        for (pid_t pid : helpers_started)
            EXPECT_TRUE(testing_support::runs_program_eventually(pid, "sleep")) << pid;
        while (c.registered && cancel::running(reporter->key).empty())
            std::this_thread::sleep_for(5ms);
        c.stop(run);
        runner.join();

        for (pid_t pid : helpers_started) {
            ASSERT_GT(pid, 1);
            EXPECT_TRUE(testing_support::gone_eventually(pid)) << pid;
        }
        EXPECT_TRUE(cancel::running(reporter->key).empty());
        EXPECT_TRUE(testing_support::is_alive(unrelated->pid));
        process::kill_group(unrelated->pid);
        process::reap(unrelated->pid, nullptr);
        cancel::begin(reporter->key);
    }
}
