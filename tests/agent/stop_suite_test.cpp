// Stop ends everything a run started: for each kind of run, helpers in the
// run's group, in a session of their own, with their environment cleared,
// and orphaned to us are all gone (and reaped) once the run returns, and an
// unrelated process lives on. Through the router, Stop ends the run it was
// pressed for and never the next one.

#include "../xcode/xcode_env.h"
#include "agent/engine.h"
#include "command_call.h"
#include "core/cancel.h"
#include "core/proc.h"
#include "core/project.h"
#include "core/router.h"
#include "platform/process_testing.h"
#include "platform/process_tree.h"
#include "platform/tasks.h"
#include "process_watch.h"
#include "test_support.h"
#include "xcode/ios.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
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
                      "setsid env -i sleep 300 & echo $! > \"$d/hidden\"\n"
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
        for (const char* name : {"in-group", "own-session", "hidden", "orphan"})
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

// ---- through the router, with an agent whose helper hides from its run

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// The page's world for one project: tests/fakes/hiding_helper_agent.sh as
// `claude` first on PATH, the Xcode stand-ins behind it, and the router.
class HidingHelper : public ::testing::Test {
protected:
    HidingHelper()
        : m_path("PATH",
                 (m_xcode.root() / "bin").string() + ":" + testing_support::standins_dir().string() + ":/usr/bin:/bin"),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_xcode.root() / "keychain").string()),
          m_agent_dir("TALLOX_HIDING_AGENT_DIR", (m_xcode.root() / "agent").string()),
          m_router(testing_support::suite_commands())
    {
        // As at start-up: what a run leaves behind stays among our descendants.
        EXPECT_TRUE(process::become_subreaper());
        std::filesystem::create_directories(m_xcode.root() / "bin");
        std::filesystem::create_directories(m_xcode.root() / "agent");
        std::filesystem::create_symlink(testing_support::source_dir() / "tests/fakes/hiding_helper_agent.sh",
                                        m_xcode.root() / "bin" / "claude");
        auto made = project::create_project(m_app.app(), "My Notes");
        EXPECT_TRUE(made) << made.error();
        m_id = made ? made->id : "";
    }

    ~HidingHelper() override
    {
        m_released = true;
        router::set_thread_start_for_tests(nullptr);
        // What a run left alive (a helper outlives the agent that ended by
        // itself) is ours as its subreaper; a pid that has passed to another
        // program since is not touched.
        for (int n = 1; std::filesystem::exists(agent_file("agent", n)); ++n)
            for (const char* what : {"agent", "helper"})
                if (pid_t pid = testing_support::pid_in_file(agent_file(what, n)); pid > 1)
                    if (auto stat = process::stat_of(pid); stat && stat->ppid == ::getpid())
                        ::kill(pid, SIGKILL);
        m_app.app().shutdown();
        process::reap_orphans();
        cancel::begin(m_id);
    }

    json request() const
    {
        return {{"engine", "claude-code"}, {"model", nullptr},        {"projectId", m_id},
                {"prompt", "Add a list"},  {"images", json::array()}, {"device", nullptr}};
    }
    json project() const { return {{"projectId", m_id}}; }

    std::future<Result<json>> start(std::string_view name, json args)
    {
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto answer = done->get_future();
        EXPECT_TRUE(m_router.dispatch(m_app.app(), name, std::move(args),
                                      [done](Result<json> r) { done->set_value(std::move(r)); }));
        return answer;
    }

    static Result<json> answer_of(std::future<Result<json>>& pending, const std::string& command)
    {
        if (pending.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << command << " never answered";
            return fail(command + " never answered");
        }
        return pending.get();
    }

    std::string agent_file(const char* what, int call) const
    {
        return (m_xcode.root() / "agent" / (std::string(what) + "-" + std::to_string(call))).string();
    }
    // The agent of the call-th run, once it and its helper are up and the
    // run is registered for Stop; its helper's pid in `helper`.
    pid_t agent_up(int call, pid_t& helper) const
    {
        helper = testing_support::wait_for_pid(agent_file("helper", call));
        const pid_t agent = testing_support::wait_for_pid(agent_file("agent", call));
        EXPECT_TRUE(helper > 1 && testing_support::runs_program_eventually(helper, "sleep")) << call;
        EXPECT_TRUE(eventually([&] { return !cancel::running(m_id).empty(); })) << call;
        return agent;
    }
    void finish(int call) const { testing_support::write_file(agent_file("finish", call), ""); }

    // Holds Stop's own thread as it starts, before its handler runs, until
    // `ready` holds (or the test ends): the order a busy machine may give.
    void hold_stop(std::function<bool()> ready)
    {
        router::set_thread_start_for_tests([this, ready](std::string_view name) {
            if (name == "stop_build" && !eventually([&] { return m_released || ready(); }))
                ADD_FAILURE() << "the held Stop waited in vain";
        });
    }

    xcode_test::XcodeEnv m_xcode;
    testing_support::ScopedEnv m_path, m_keychain, m_agent_dir;
    testing_support::TestApp m_app;
    router::Router m_router;
    std::string m_id;
    std::atomic<bool> m_released = false; // a held Stop goes on
    std::atomic<bool> m_next_run_up = false;
};

} // namespace

// The agent's helper leaves the run's group and clears its environment, so
// only its parentage tells it is the run's: it is gone when Stop answers,
// whether Stop's own thread comes at once, only after the run's runner left,
// or Stop is pressed again. A program of ours outside the run that hides the
// same way lives on.
TEST_F(HidingHelper, NothingOfTheRunLivesOnceStopAnswers)
{
    struct Case {
        const char* name;
        bool thread_late;
        int presses;
    };
    const Case cases[] = {
        {"Stop's thread at once", false, 1},
        {"Stop's thread after the runner left", true, 1},
        {"Stop pressed twice", false, 2},
    };
    process::Options hidden;
    hidden.detach_terminal = true;
    hidden.streams = process::Streams::Inherited;
    auto unrelated = process::spawn({"env", "-i", "sleep", "300"}, hidden);
    ASSERT_TRUE(unrelated) << unrelated.error().message;

    int call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = start("build_app", request());
        pid_t helper = -1;
        const pid_t agent = agent_up(++call, helper);
        if (c.thread_late)
            hold_stop([this] { return cancel::running(m_id).empty(); });
        for (int press = 0; press < c.presses; ++press) {
            auto stop = start("stop_build", project());
            auto stopped = answer_of(stop, "stop_build");
            ASSERT_TRUE(stopped) << stopped.error();
        }
        EXPECT_FALSE(testing_support::is_alive(agent));
        EXPECT_FALSE(testing_support::is_alive(helper));
        EXPECT_FALSE(answer_of(build, "build_app"));
        EXPECT_TRUE(testing_support::gone_eventually(helper));
        router::set_thread_start_for_tests(nullptr);
    }
    EXPECT_TRUE(testing_support::is_alive(unrelated->pid));
    process::kill_group(unrelated->pid);
    process::reap(unrelated->pid, nullptr);
}

// The page sends Build again as soon as the stopped build answers. Stop's
// own thread, held until then and until the new run's agent and helper are
// up, must leave that run alone: it lives and ends as its agent makes it
// end.
TEST_F(HidingHelper, AStopWhoseThreadComesLateLeavesTheNextRunAlone)
{
    auto first = start("build_app", request());
    pid_t first_helper = -1;
    const pid_t first_agent = agent_up(1, first_helper);

    hold_stop([this] { return m_next_run_up.load(); });
    auto stop = start("stop_build", project());
    EXPECT_FALSE(answer_of(first, "build_app"));
    EXPECT_FALSE(testing_support::is_alive(first_agent));
    EXPECT_FALSE(testing_support::is_alive(first_helper));

    auto second = start("build_app", request());
    pid_t second_helper = -1;
    const pid_t second_agent = agent_up(2, second_helper);
    m_next_run_up = true;
    auto stopped = answer_of(stop, "stop_build");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(testing_support::is_alive(second_agent));
    EXPECT_TRUE(testing_support::is_alive(second_helper));

    finish(2);
    auto answer = answer_of(second, "build_app");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["agent_summary"], "Done.");
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "succeeded");
}
