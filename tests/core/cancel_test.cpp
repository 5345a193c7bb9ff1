#include "command_call.h"
#include "core/cancel.h"
#include "core/core_texts.h"
#include "core/events.h"
#include "core/router.h"
#include "platform/process_testing.h"
#include "process_watch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <optional>
#include <thread>

using testing_support::TestApp;

namespace {

// A child that sleeps in a process group of its own, as a streamed step's.
Result<process::Child, process::Error> sleeper()
{
    process::Options options;
    options.own_group = true;
    options.streams = process::Streams::Inherited;
    return process::spawn({"sleep", "300"}, options);
}

} // namespace

TEST(Cancel, StopWithoutChildrenOnlyMarksUntilBegin)
{
    const std::string key = "cancel-mark";
    EXPECT_FALSE(cancel::is_cancelled(key));
    cancel::stop_build(key);
    EXPECT_TRUE(cancel::is_cancelled(key));
    EXPECT_FALSE(cancel::is_cancelled("cancel-other"));
    cancel::begin(key);
    EXPECT_FALSE(cancel::is_cancelled(key));
}

TEST(Cancel, RegisterAndUnregister)
{
    const std::string key = "cancel-registry";
    cancel::register_pid(key, 101);
    cancel::register_pid(key, 102);
    cancel::register_pid(key, 101);
    EXPECT_EQ(cancel::running(key), (std::vector<uint32_t>{101, 102}));
    EXPECT_EQ(cancel::unregister_pid(key, 999, 0), 0u);
    EXPECT_EQ(cancel::unregister_pid("cancel-unknown", 101, 0), 0u);
    EXPECT_EQ(cancel::running(key), (std::vector<uint32_t>{101, 102}));
    EXPECT_EQ(cancel::unregister_pid(key, 101, 0), 0u);
    EXPECT_EQ(cancel::unregister_pid(key, 102, 0), 0u);
    EXPECT_TRUE(cancel::running(key).empty());
}

// The runner of a child that a Stop found learns it as it leaves, and stays
// registered until it has ended the whole run for each such Stop: a Stop
// whose own thread looks later finds nothing, so the runner is the last
// chance for a helper that left the group.
TEST(Cancel, AChildAStopFoundLeavesOnlyOnceItsRunnerEndedTheRun)
{
    const std::string key = "cancel-found";
    auto child = sleeper();
    ASSERT_TRUE(child) << child.error().message;
    const auto pid = static_cast<uint32_t>(child->pid);
    cancel::register_pid(key, pid);

    cancel::stop_groups(key);
    EXPECT_EQ(cancel::unregister_pid(key, pid, 0), 1u);
    cancel::stop_groups(key);
    EXPECT_EQ(cancel::unregister_pid(key, pid, 1), 2u);
    EXPECT_EQ(cancel::running(key), std::vector<uint32_t>{pid});
    EXPECT_EQ(cancel::unregister_pid(key, pid, 2), 2u);
    EXPECT_TRUE(cancel::running(key).empty());

    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    cancel::begin(key);
}

TEST(Cancel, OneStopKillsEveryRegisteredGroupAndASecondIsHarmless)
{
    const std::string key = "cancel-two-runs";
    std::vector<process::Child> children;
    for (int i = 0; i < 2; ++i) {
        auto child = sleeper();
        ASSERT_TRUE(child) << child.error().message;
        cancel::register_pid(key, static_cast<uint32_t>(child->pid));
        children.push_back(*child);
    }
    cancel::stop_build(key);
    for (auto& child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // The runners unregister; until then a second Stop finds the groups gone.
    cancel::stop_build(key);
    for (auto& child : children)
        EXPECT_EQ(cancel::unregister_pid(key, static_cast<uint32_t>(child.pid), 2), 2u);
    EXPECT_TRUE(cancel::running(key).empty());
    EXPECT_TRUE(cancel::is_cancelled(key));
    cancel::begin(key);
}

TEST(Cancel, StopBuildCommand)
{
    TestApp app;
    auto answer = testing_support::call(app.app(), "stop_build", {{"projectId", "my-app-1700000000000"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(cancel::is_cancelled("my-app-1700000000000"));
    cancel::begin("my-app-1700000000000");

    for (const char* bad : {"", "..", "/", "a/b", "A"}) {
        auto refused = testing_support::call(app.app(), "stop_build", {{"projectId", bad}});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), core::texts::bad_project_id);
        EXPECT_FALSE(cancel::is_cancelled(bad));
    }
}

// Stop marks the project as its request arrives. When its own thread starts
// only after a new run's request arrived (and cleared the mark), it must not
// stop that run.
TEST(Cancel, AStopWhoseThreadComesLateLeavesALaterRequestAlone)
{
    TestApp app;
    const std::string id = "my-app-1700000000001";
    router::set_thread_start_for_tests([&](std::string_view name) {
        if (name == "stop_build")
            cancel::begin(id);
    });
    auto answer = testing_support::call(app.app(), "stop_build", {{"projectId", id}});
    router::set_thread_start_for_tests(nullptr);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(cancel::is_cancelled(id));
}

// A Stop acts on the runs current as its request arrived. A run registered
// after that, while Stop's own thread had not started yet (the page's next
// Build), is never touched by it.
TEST(Cancel, AStopWhoseThreadComesLateLeavesARunRegisteredSinceAlone)
{
    TestApp app;
    const std::string id = "my-app-1700000000002";
    auto stopped = sleeper();
    ASSERT_TRUE(stopped) << stopped.error().message;
    const auto stopped_pid = static_cast<uint32_t>(stopped->pid);
    cancel::register_pid(id, stopped_pid);
    // Its runner: sees the child end, then leaves as Stop asked.
    std::thread runner([&] {
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(stopped->pid), &info, WEXITED | WNOWAIT);
        for (uint64_t ended = 0, found; (found = cancel::unregister_pid(id, stopped_pid, ended)) != ended;)
            ended = found;
    });

    std::optional<process::Child> later;
    router::set_thread_start_for_tests([&](std::string_view name) {
        if (name != "stop_build")
            return;
        cancel::begin(id);
        if (auto child = sleeper()) {
            later = *child;
            cancel::register_pid(id, static_cast<uint32_t>(later->pid));
        }
    });
    auto answer = testing_support::call(app.app(), "stop_build", {{"projectId", id}});
    router::set_thread_start_for_tests(nullptr);
    ASSERT_TRUE(answer) << answer.error();
    runner.join();
    ASSERT_TRUE(later);

    int status = 0;
    ASSERT_EQ(::waitpid(stopped->pid, &status, 0), stopped->pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(testing_support::is_alive(later->pid));
    EXPECT_EQ(cancel::running(id), std::vector<uint32_t>{static_cast<uint32_t>(later->pid)});
    EXPECT_FALSE(cancel::is_cancelled(id));

    process::kill_group(later->pid);
    EXPECT_EQ(cancel::unregister_pid(id, static_cast<uint32_t>(later->pid), 0), 0u);
    process::reap(later->pid, nullptr);
}

TEST(Events, ProgressPayloadKeepsItsKeyOrder)
{
    using progress::Progress;
    EXPECT_EQ(events::progress_payload("p-1", {Progress::Kind::Phase, "Writing your app…"}).dump(),
              R"({"projectId":"p-1","kind":"phase","value":"Writing your app…"})");
    EXPECT_EQ(events::progress_payload("p-1", {Progress::Kind::Log, "a\nb"}).dump(),
              R"({"projectId":"p-1","kind":"log","value":"a\nb"})");
}

TEST(Events, ReporterEmitsEachReportAtOnce)
{
    app::App app;
    std::vector<std::string> sent;
    app.shell.emit = [&](const std::string& event, const json& payload) {
        sent.push_back(event + " " + payload.dump());
    };
    auto reporter = events::make_reporter(app, "demo-1");
    EXPECT_EQ(reporter->key, "demo-1");
    reporter->phase("Compiling…");
    reporter->log("line one\nline two");
    EXPECT_EQ(sent,
              (std::vector<std::string>{
                  R"(tallox-progress {"projectId":"demo-1","kind":"phase","value":"Compiling…"})",
                  R"(tallox-progress {"projectId":"demo-1","kind":"log","value":"line one\nline two"})",
              }));
}

TEST(Events, FailingEmitNeverFailsTheRun)
{
    app::App app;
    app.shell.emit = [](const std::string&, const json&) { throw std::runtime_error("page gone"); };
    auto reporter = events::make_reporter(app, "demo-2");
    EXPECT_NO_THROW(reporter->phase("Compiling…"));
    app::App silent; // no shell attached at all
    EXPECT_NO_THROW(events::make_reporter(silent, "demo-3")->log("x"));
}
