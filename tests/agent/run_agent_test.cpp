/*
 * Drives run_agent against fake agent programs placed first on PATH. Each test writes a JSON
 * scenario that the fake follows, runs one engine in a temporary workspace, then checks three
 * things: the returned AgentRun or error, the call log the fake appends one JSON line to per
 * invocation, and the progress text the reporter kept. Retries are checked through a manual clock
 * that records each requested wait. Stopping goes through the cancel registry under the fixture's
 * own key. A last test checks retry::sleep_unless_cancelled and retry_wait directly.
 */
#include "agent/engine.h"

#include "core/cancel.h"
#include "platform/clocks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace engine;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// A workspace, the fake agents first on PATH, a scenario and the call log,
// and a reporter that keeps every log batch.
class RunAgent : public ::testing::Test {
protected:
    // Members are built in declaration order, so m_dir exists before m_scenario and m_log name
    // files inside it. m_path puts the fakes directory ahead of the old PATH so the fake programs
    // are found first.
    RunAgent()
        : m_path("PATH", testing_support::fakes_bin_dir().string() + ":" + std::getenv("PATH")),
          m_scenario("TALLOX_FAKE_AGENT_SCENARIO", (m_dir.path() / "scenario.json").string()),
          m_log("TALLOX_FAKE_AGENT_LOG", (m_dir.path() / "calls.log").string())
    {
        std::filesystem::create_directories(workspace());
        // An empty scenario object is the default, so a test that never calls scenario() gets the
        // fake's default run, which ClaudeAnswerSessionUsageAndLiveLog relies on.
        testing_support::write_file(m_dir.path() / "scenario.json", "{}");
        // s_runs gives each fixture instance a distinct key, so a stop_build sent in one test
        // cannot touch another test's runs. The RetryWait test calls cancel::begin again after a
        // stop to reset its key.
        m_key = "run-agent-" + std::to_string(++s_runs);
        cancel::begin(m_key);
        // The sink may run on another thread than the test, so it appends under m_mutex and
        // notifies m_changed, which StopKillsARunningAgentAndItIsNotRetried waits on.
        m_reporter =
            std::make_shared<const progress::Reporter>(progress::Reporter{m_key, [this](const progress::Progress& p) {
                                                                              std::lock_guard lock(m_mutex);
                                                                              m_logs.push_back(p.text);
                                                                              m_changed.notify_all();
                                                                          }});
    }

    std::filesystem::path workspace() const { return m_dir.path() / "workspace"; }

    void scenario(const json& s) { testing_support::write_file(m_dir.path() / "scenario.json", s.dump()); }

    json calls() const { return testing_support::read_json_lines(m_dir.path() / "calls.log"); }

    std::string all_logs()
    {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (const auto& text : m_logs)
            out += text + "\n";
        return out;
    }

    std::vector<std::string> retry_lines()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& text : m_logs)
            if (text.find("retrying") != std::string::npos)
                out.push_back(text);
        return out;
    }

    // Always passes the fixture's reporter and m_options, so a test changes timing by editing
    // m_options before calling this.
    Result<AgentRun> run(Engine engine, const std::string& prompt = "Build it",
                         const std::optional<std::string>& resume = std::nullopt, Access access = Access::Write)
    {
        return run_agent(Agent{engine, std::nullopt}, workspace(), prompt, resume, access, m_reporter, m_options);
    }

    // One scenario whose single step writes err to standard error and then exits with code. Inside
    // a "calls" array each element describes one invocation, so failing("x") followed by an empty
    // object means fail once, then take the default path.
    static json failing(const std::string& err, int code = 1) { return {{"steps", {{{"err", err}}}}, {"exit", code}}; }

    static inline int s_runs = 0;
    TempDir m_dir;
    ScopedEnv m_path;
    ScopedEnv m_scenario;
    ScopedEnv m_log;
    std::string m_key;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_logs; // guarded by m_mutex
    progress::SharedReporter m_reporter;
    RunOptions m_options;
    clocks::ManualClock m_clock; // the waits between attempts pass at once
};

TEST_F(RunAgent, ClaudeAnswerSessionUsageAndLiveLog)
{
    auto answer = run(Engine::ClaudeCode);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "Updated the main screen.");
    EXPECT_EQ(answer->session_id, "fake-claude-session");
    EXPECT_EQ(answer->usage, (Usage{130, 5, 0.0125, 2}));
    EXPECT_NE(all_logs().find("Writing ContentView.swift"), std::string::npos);
    EXPECT_EQ(all_logs().find("\"type\""),
              std::string::npos); // raw events never shown

    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["program"], "claude");
    EXPECT_EQ(log[0]["cwd"], workspace().string());
    // Compares with build_command's own output rather than a literal list, so this checks that
    // run_agent passes exactly that command line, with the workspace as the working directory.
    EXPECT_EQ(
        log[0]["args"],
        json(command::build_command(Engine::ClaudeCode, std::nullopt, "Build it", std::nullopt, Access::Write).args));
}

TEST_F(RunAgent, PromptWithQuotesAndLineFeedsIsOneArgument)
{
    // The prompt mixes quotes, line feeds, a carriage return and shell syntax. The expected args
    // hold it unchanged as a single element, so any splitting or shell expansion would fail the
    // test.
    const std::string prompt = "Say \"hi\"\nthen 'bye' $HOME `ls` \\n; rm -rf x\r\nend";
    // For Grok, ReadOnly appears as plan permission mode and the resume id as --resume g-7, as the
    // expected args show.
    ASSERT_TRUE(run(Engine::Grok, prompt, "g-7", Access::ReadOnly));
    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(
        log[0]["args"],
        json({"-p", prompt, "--output-format", "streaming-json", "--permission-mode", "plan", "--resume", "g-7"}));
}

TEST_F(RunAgent, CodexIgnoresResumeAndAnswersItsOutput)
{
    scenario({{"steps", {{{"err", "thinking"}}, {{"out", "  Added a list. "}}}}});
    // An old session id is passed, yet the expected Codex args carry no resume flag. The answer is
    // standard output with its surrounding spaces trimmed.
    auto answer = run(Engine::Codex, "Build it", "old-session");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "Added a list.");
    EXPECT_FALSE(answer->session_id);
    EXPECT_FALSE(answer->usage);
    EXPECT_EQ(calls()[0]["args"], json({"exec", "--skip-git-repo-check", "--sandbox", "workspace-write", "Build it"}));
    // Codex's output and standard error both reach the live log.
    EXPECT_NE(all_logs().find("Added a list."), std::string::npos);
    EXPECT_NE(all_logs().find("thinking"), std::string::npos);
}

TEST_F(RunAgent, GrokStandardOutputNeverReachesTheLog)
{
    // grok_text goes to standard output and becomes the answer. Only the standard error line may
    // appear in the log.
    scenario({{"steps",
               {{{"grok_text", "secret plan"}},
                {{"err", "grok progress"}},
                {{"grok_end", {{"sessionId", "g-1"}, {"stopReason", "EndTurn"}}}}}}});
    auto answer = run(Engine::Grok);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "secret plan");
    EXPECT_EQ(answer->session_id, "g-1");
    EXPECT_EQ(all_logs().find("secret plan"), std::string::npos);
    EXPECT_NE(all_logs().find("grok progress"), std::string::npos);
}

TEST_F(RunAgent, AgentEditsTheWorkspace)
{
    scenario({{"steps",
               {{{"write_file", {{"path", "TalloxApp/New.swift"}, {"content", "struct New {}"}}}},
                {{"remove_file", "TalloxApp/Old.swift"}},
                {{"out", "Done"}, {"end", "none"}}}}});
    // Old.swift exists before the run, so its absence afterwards shows the fake edited the
    // workspace the run was given.
    testing_support::write_file(workspace() / "TalloxApp" / "Old.swift", "old");
    auto answer = run(Engine::Codex);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "Done");
    EXPECT_EQ(testing_support::read_file(workspace() / "TalloxApp" / "New.swift"), "struct New {}");
    EXPECT_FALSE(std::filesystem::exists(workspace() / "TalloxApp" / "Old.swift"));
}

TEST_F(RunAgent, TwoTransientFailuresThenSuccess)
{
    scenario({{"calls", {failing("API Error: 529 overloaded"), failing("socket hang up"), json::object()}}});
    auto answer = run(Engine::ClaudeCode);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->session_id, "fake-claude-session");
    EXPECT_EQ(calls().size(), 3u);
    // The waits of 3s and 6s equal retry_wait(1) and retry_wait(2). The retry lines number the
    // attempts as 2/3 and 3/3, so three attempts are the most a run makes.
    EXPECT_EQ(m_clock.sleeps(), (std::vector<clocks::Duration>{3s, 6s}));
    EXPECT_EQ(retry_lines(),
              (std::vector<std::string>{
                  "Claude Code is temporarily unavailable — retrying in 3s (2/3)",
                  "Claude Code is temporarily unavailable — retrying in 6s (3/3)",
              }));
    // Every attempt repeats the same command line.
    auto log = calls();
    EXPECT_EQ(log[0]["args"], log[2]["args"]);
}

TEST_F(RunAgent, ThreeTransientFailuresEndWithTheThirdMessage)
{
    scenario({{"calls",
               {failing("rate limit one"), failing("rate limit two"), failing("rate limit three"), json::object()}}});
    auto answer = run(Engine::Codex);
    ASSERT_FALSE(answer);
    // After the third failure no wait follows, so there are two retry lines, and the error carries
    // the last attempt's standard error text.
    EXPECT_EQ(answer.error(), "Codex failed: rate limit three");
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_EQ(retry_lines().size(), 2u);
}

TEST_F(RunAgent, SetUpFailureIsNeverRetried)
{
    // A sign-in failure is not retried: one call, no retry line, and the error puts a setup
    // explanation before the agent's own text.
    scenario({{"calls", {failing("Invalid API key \u00b7 Please run /login"), json::object()}}});
    auto answer = run(Engine::ClaudeCode);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Claude Code isn't fully set up yet — it's missing some "
              "configuration (sign-in / API key, or folder trust). "
              "Finish the setup by following its docs, then try again:\n"
              "https://docs.anthropic.com/en/docs/claude-code/setup\n\n"
              "Details: Invalid API key \u00b7 Please run /login");
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(retry_lines().empty());
}

TEST_F(RunAgent, SetUpMarkerWinsEvenWhenTransientToo)
{
    // The message matches both a transient pattern and a setup pattern. Setup is chosen, so the
    // run ends after one call.
    scenario(failing("429 while trying to login"));
    auto answer = run(Engine::Grok);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Grok isn't fully set up yet")) << answer.error();
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(RunAgent, OtherFailuresEndAtOnce)
{
    struct Case {
        Engine engine;
        json call;
        std::string message;
    };
    // Each case fails with text that is neither transient nor setup. When standard error is empty,
    // ClaudeCode and Grok fall back to "<program> failed", while Codex leaves the detail empty. A
    // Grok stopReason other than EndTurn is reported, and a Claude error result's text is used as
    // the message.
    const Case cases[] = {
        {Engine::ClaudeCode, {{"exit", 1}, {"steps", json::array()}}, "Claude Code failed: claude failed"},
        {Engine::Codex, {{"exit", 2}, {"steps", json::array()}}, "Codex failed: "},
        {Engine::Grok,
         {{"exit", 1}, {"steps", {{{"grok_end", {{"stopReason", "EndTurn"}}}}}}},
         "Grok failed: grok failed"},
        {Engine::Grok,
         {{"exit", 1}, {"steps", {{{"grok_end", {{"stopReason", "Refusal"}}}}}}},
         "Grok failed: Grok stopped: Refusal"},
        {Engine::ClaudeCode,
         {{"exit", 1}, {"steps", {{{"claude_result", {{"is_error", true}, {"result", "Model not found"}}}}}}},
         "Claude Code failed: Model not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The call log is removed for each case so calls().size() counts only this case. Log lines
        // build up across cases and are checked once after the loop.
        std::filesystem::remove(m_dir.path() / "calls.log");
        scenario(c.call);
        auto answer = run(c.engine);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        EXPECT_EQ(calls().size(), 1u);
    }
    EXPECT_TRUE(retry_lines().empty());
}

TEST_F(RunAgent, MissingAgentIsAStartFailureWithoutRetries)
{
    // The new PATH holds no programs, so spawning fails before any attempt runs, and a start
    // failure gets no wait and no retry line.
    ScopedEnv path("PATH", (m_dir.path() / "empty").string());
    auto answer = run(Engine::ClaudeCode);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "failed to spawn claude: No such file or directory");
    EXPECT_TRUE(m_clock.sleeps().empty());
    EXPECT_TRUE(retry_lines().empty());
}

TEST_F(RunAgent, TransientFailureOfAStoppedProjectIsNotRetried)
{
    scenario(failing("overloaded"));
    // Stopping before the run means the transient failure is returned as it is, with one call and
    // no wait.
    cancel::stop_build(m_key);
    auto answer = run(Engine::ClaudeCode);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Claude Code failed: overloaded");
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(m_clock.sleeps().empty());
}

TEST_F(RunAgent, StopDuringTheSecondWaitEndsWithTheSecondMessage)
{
    scenario({{"calls", {failing("overloaded #1"), failing("overloaded #2"), json::object()}}});
    // With Sleeps::Block each sleep waits for advance(), so the stepper thread decides when each
    // wait ends.
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Block);
    std::thread stepper([&] {
        // The first wait runs out; Stop comes during the second.
        if (!clock.wait_for_sleeps(1))
            return;
        clock.advance(3s);
        if (!clock.wait_for_sleeps(2))
            return;
        cancel::stop_build(m_key);
        // advance(0s) wakes the second sleep without moving time, which is why now() is still 3s
        // past the epoch at the end.
        clock.advance(0s);
    });
    auto answer = run(Engine::ClaudeCode);
    stepper.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Claude Code failed: overloaded #2");
    EXPECT_EQ(clock.sleeps(), (std::vector<clocks::Duration>{3s, 6s}));
    EXPECT_EQ(clocks::now() - clocks::TimePoint{}, 3s);
    // Only two calls happen: the stop during the second wait prevents the third attempt, and the
    // second failure's message is returned.
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(RunAgent, StopKillsARunningAgentAndItIsNotRetried)
{
    // The fake prints overloaded and then sleeps for an hour, so only the stop can end it. The
    // transient text must not lead to a retry after the kill.
    scenario({{"steps", {{{"err", "overloaded"}}, {{"sleep_ms", 3600000}}}}});
    // A zero batch_interval delivers each line to the sink at once; otherwise the stopper could
    // wait for a batch.
    m_options.timing.batch_interval = 0ms; // the line reaches the log at once
    std::thread stopper([&] {
        // The agent is registered once it runs, and has failed transiently
        // once its line is in the log.
        std::unique_lock lock(m_mutex);
        // The predicate is rechecked after each notify from the sink, so the stop is sent only
        // once the transient line has been logged.
        m_changed.wait(lock, [&] {
            for (const auto& text : m_logs)
                if (text.find("overloaded") != std::string::npos)
                    return true;
            return false;
        });
        lock.unlock();
        cancel::stop_build(m_key);
    });
    auto answer = run(Engine::ClaudeCode);
    stopper.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Claude Code failed: overloaded");
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(RunAgent, GrandchildHoldingThePipesDoesNotHoldTheRun)
{
    m_options.timing.reader_wait = 50ms;
    // The grandchild keeps the output pipes open after the fake exits. With reader_wait at 50ms
    // the run must still return the answer.
    scenario({{"steps", {{{"grandchild", {{"pid_file", "grandchild.pid"}}}}, {{"out", "Done."}}}}});
    auto answer = run(Engine::Codex);
    auto pid_text = testing_support::read_file(workspace() / "grandchild.pid");
    ::kill(std::stoi(pid_text), SIGKILL);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "Done.");
}

TEST_F(RunAgent, PromptAtTheArgumentLimitRunsAndOneByteMoreIsRefused)
{
    scenario({{"steps", {{{"out", "ok"}}}}});
    // A prompt of exactly max_argument_bytes passes whole as the last argument. One byte more is
    // refused before any spawn, so the call log still holds one entry.
    std::string longest(command::max_argument_bytes, 'x');
    ASSERT_TRUE(run(Engine::Codex, longest));
    EXPECT_EQ(calls()[0]["args"].back().get<std::string>().size(), longest.size());

    auto refused = run(Engine::Codex, longest + "y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The request is too long to hand to the agent. "
              "Shorten it and try again.");
    EXPECT_EQ(calls().size(), 1u);
}

TEST(RetryWait, EndsAtOnceWhenCancelledAndRunsOutOtherwise)
{
    const std::string key = "retry-wait-test";
    cancel::begin(key);
    // While the key is not cancelled, short and zero waits return true. After stop_build, even an
    // hour-long wait returns false.
    EXPECT_TRUE(retry::sleep_unless_cancelled(key, 1ms));
    EXPECT_TRUE(retry::sleep_unless_cancelled(key, 0ms));
    cancel::stop_build(key);
    EXPECT_FALSE(retry::sleep_unless_cancelled(key, std::chrono::hours(1)));
    cancel::begin(key);
    // retry_wait maps attempt 1 to 3s and attempt 2 to 6s, the same waits the retry tests expect.
    EXPECT_EQ(retry_wait(1), 3s);
    EXPECT_EQ(retry_wait(2), 6s);
}

} // namespace
