/*
 * Tests plan::parse_questions on many raw answers, checks the planning prompt's exact text, and
 * runs the plan_app command through the router against scripted agents on PATH. The Planning
 * fixture writes a JSON scenario file that the agents read, and the agents log each launch with
 * its arguments. The fixture also wraps the app's event emitter so that each emitted event checks
 * whether a rules file exists in the project workspace. Each fixture test writes a scenario, calls
 * plan(), then checks the returned questions, the logged arguments, the stored session per engine
 * and the emitted events.
 */
#include "agent/plan.h"

#include "agent/session.h"
#include "command_call.h"
#include "core/cancel.h"
#include "core/project.h"
#include "core/router.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_file;
namespace stdfs = std::filesystem;

namespace {

// Turns parsed questions back into JSON with a fixed key order, so a whole result list compares
// against one literal; no questions gives an empty array, not null.
json questions_json(const std::vector<plan::PlanQuestion>& questions)
{
    json out = json::array();
    for (const auto& q : questions)
        out.push_back({{"question", q.question}, {"options", q.options}});
    return out;
}

// parse_questions first tries the answer, or the bracketed span inside it, as a JSON array. If
// that fails, it scans the lines and keeps those that contain a question mark and are not very
// short, with leading bullets stripped and the text trimmed.
TEST(ParseQuestions, JsonArrayAndLineScan)
{
    // Seven questions, the first with six options, so the cut to five questions and four options
    // both show.
    const std::string seven =
        R"([{"question":"1?","options":["a","b","c","d","e","f"]},{"question":"2?"},{"question":"3?"},)"
        R"({"question":"4?"},{"question":"5?"},{"question":"6?"},{"question":"7?"}])";
    // Each pair is a raw agent answer and the list expected from it. A missing or empty options
    // list comes out as []. A null or non-string options value makes the JSON unreadable and sends
    // the answer to the line scan.
    const std::pair<std::string, json> cases[] = {
        // Exactly an array: kept in order, text untrimmed, unknown keys ignored.
        {R"([{"question":" Who uses it? ","options":["Me","Team"]},{"options":[],"question":"Dark mode?","x":1},)"
         R"({"question":"Sync?","options":["Yes"]}])",
         R"([{"question":" Who uses it? ","options":["Me","Team"]},{"question":"Dark mode?","options":[]},)"
         R"({"question":"Sync?","options":["Yes"]}])"_json},
        // At most five questions, at most four options each.
        {seven,
         R"([{"question":"1?","options":["a","b","c","d"]},{"question":"2?","options":[]},{"question":"3?","options":[]},)"
         R"({"question":"4?","options":[]},{"question":"5?","options":[]}])"_json},
        // Blank questions go before the limit applies.
        {R"([{"question":"  "},{"question":"1?"},{"question":"2?"},{"question":"\t"},{"question":"3?"},)"
         R"({"question":"4?"},{"question":"5?"},{"question":"6?"}])",
         R"([{"question":"1?","options":[]},{"question":"2?","options":[]},{"question":"3?","options":[]},)"
         R"({"question":"4?","options":[]},{"question":"5?","options":[]}])"_json},
        // Prose around the array.
        {"Here you go:\n[{\"question\":\"Which "
         "tabs?\",\"options\":[\"Two\"]}]\nHope that helps.",
         R"([{"question":"Which tabs?","options":["Two"]}])"_json},
        // A bracket in the prose after it breaks the JSON: the line scan reads.
        {"[{\"question\":\"Which tabs do you need?\"}]\n(see [1])",
         R"([{"question":"[{\"question\":\"Which tabs do you need?\"}]","options":[]}])"_json},
        // Without a question the array is unreadable; the lines decide.
        {"[{\"options\":[\"a\"]}]\n- What should the home screen show?",
         R"([{"question":"What should the home screen show?","options":[]}])"_json},
        {"[{\"question\":\"Is it?\",\"options\":null}]",
         R"([{"question":"[{\"question\":\"Is it?\",\"options\":null}]","options":[]}])"_json},
        {"[{\"question\":\"Is it\",\"options\":[1]}]\nWhy?", json::array()},
        // An empty array gives nothing, and neither do its lines.
        {"[]", json::array()},
        {"] wrong order [", json::array()},
        {"", json::array()},
        // The line scan: bullets of any mix go, short lines and statements stay
        // out.
        {"Questions:\r\n- Who is it for?\r\n* • How should it look?\n-•*Which "
         "colors?\nWhy?\n  Do you need sync?  \nNo "
         "question here.",
         R"([{"question":"Who is it for?","options":[]},{"question":"• How should it look?","options":[]},)"
         R"({"question":"Which colors?","options":[]},{"question":"Do you need sync?","options":[]}])"_json},
        {"Q one?\nQ two?\nQ three?\nQ four?\nQ five?\nQ six?",
         R"([{"question":"Q one?","options":[]},{"question":"Q two?","options":[]},{"question":"Q three?","options":[]},)"
         R"({"question":"Q four?","options":[]},{"question":"Q five?","options":[]}])"_json},
    };
    // The raw answer goes into the failure message, since every case shares this one loop.
    for (const auto& [answer, expected] : cases)
        EXPECT_EQ(questions_json(plan::parse_questions(answer)), expected) << answer;
}

TEST(PlanningPrompt, ByteForByte)
{
    // Braces in the brief come through untouched, and the project name is quoted.
    EXPECT_EQ(plan::planning_prompt("Habits", "Track {streaks}"),
              "You are about to build an iOS SwiftUI app called \"Habits\". The "
              "user's brief: Track {streaks}\n"
              "Ask 3 to 5 short clarifying questions that most change how you'd "
              "build it — think screens, data to "
              "store, key behaviors, and visual style. For each question offer 2 "
              "to 4 likely answer options the user "
              "can pick from. Do NOT write or edit any files. Respond with ONLY "
              "a JSON array, no prose and no code "
              "fences, shaped like: "
              "[{\"question\":\"...\",\"options\":[\"...\",\"...\"]}]");
}

// The fake agents on PATH, a project, and the page's router. Every progress
// event records whether a rules file was in the workspace at that moment.
class Planning : public ::testing::Test {
protected:
    // Member order matters here: m_dir is built before the ScopedEnv members that use its path,
    // and the environment is set before m_app and m_router exist. PATH puts the scripted agents
    // first.
    Planning()
        : m_path("PATH", testing_support::fakes_bin_dir().string() + ":/usr/bin:/bin"),
          m_scenario("TALLOX_FAKE_AGENT_SCENARIO", (m_dir.path() / "agent.json").string()),
          m_agent_log("TALLOX_FAKE_AGENT_LOG", (m_dir.path() / "agent.log").string()),
          m_router(testing_support::suite_commands())
    {
        // An empty scenario exists from the start, so a test that never calls agent(), such as
        // LeavesTheStopMarkAlone, still runs successfully.
        write_file(m_dir.path() / "agent.json", "{}");
        // The current emitter is captured by value so the wrapper can still forward to it;
        // m_app.events() reads what it records.
        auto record = m_app.app().shell.emit;
        m_app.app().shell.emit = [this, record](const std::string& event, const json& payload) {
            {
                std::lock_guard lock(m_mutex);
                // Checked before forwarding and latched with ||, so a rules file present at any
                // event makes the flag true, even if it is gone later. Emits may come from another
                // thread, hence the lock.
                m_rules_seen = m_rules_seen || stdfs::exists(m_workspace / "CLAUDE.md")
                    || stdfs::exists(m_workspace / "AGENTS.md");
            }
            record(event, payload);
        };
        auto made = project::create_project(m_app.app(), "Habit Tracker");
        // gtest's fatal assertions cannot be used in a constructor, so a failure is only recorded
        // here.
        EXPECT_TRUE(made) << made.error();
        m_project = *made;
        m_store = *project::store(m_app.app());
        // The folder the rules-file check looks in, and where the agent runs.
        m_workspace = *m_store.workspace_path(m_project.id);
    }
    // Two tests leave the project stopped with cancel::stop_build, so cancel::begin runs for the
    // project at teardown.
    ~Planning() override { cancel::begin(m_project.id); }

    // Replaces the scenario; it must be written before plan() for that run to follow it.
    void agent(const json& scenario) { write_file(m_dir.path() / "agent.json", scenario.dump()); }
    // A one-step run that writes err as its error output and exits with 1.
    static json failing(const std::string& err) { return {{"steps", {{{"err", err}}}}, {"exit", 1}}; }

    // Dispatches plan_app as the page does and blocks on the promise until the router's callback
    // delivers the result. If the callback never runs, get() waits forever.
    Result<json> plan(const std::string& engine = "claude-code", const std::string& brief = "A habit tracker")
    {
        std::promise<Result<json>> done;
        auto answer = done.get_future();
        // A null model matches the std::nullopt model that the first test passes to build_command.
        json args = {{"engine", engine}, {"model", nullptr}, {"projectId", m_project.id}, {"prompt", brief}};
        EXPECT_TRUE(
            m_router.dispatch(m_app.app(), "plan_app", args, [&](Result<json> r) { done.set_value(std::move(r)); }));
        return answer.get();
    }

    // One JSON object per agent launch, holding its args; an empty list means no agent ran.
    std::vector<json> calls() const { return testing_support::read_json_lines(m_dir.path() / "agent.log"); }

    std::optional<std::string> session(engine::Engine engine) const
    {
        return session::load(m_store, m_project.id, engine).value();
    }

    TempDir m_dir;
    ScopedEnv m_path, m_scenario, m_agent_log;
    TestApp m_app;
    router::Router m_router;
    project::Project m_project;
    project::ProjectStore m_store;
    stdfs::path m_workspace;
    std::mutex m_mutex;
    bool m_rules_seen = false; // guarded by m_mutex
};

// The expected arguments are rebuilt with build_command, so the test follows that format. They
// must show the stored s-old resumed with ReadOnly access and the planning prompt built from the
// fixture's project name.
TEST_F(Planning, ClaudeContinuesTheConversationReadOnlyAndStoresTheNewOne)
{
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "s-old");
    agent({{"steps",
            {{{"claude_text", "Looking at the project"}},
             {{"claude_result",
               {{"result", R"([{"question":"Who is it for?","options":["Me","Family"]}])"},
                {"session_id", "s-plan"}}}}}}});
    auto answer = plan();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"([{"question":"Who is it for?","options":["Me","Family"]}])"_json);

    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["args"],
              json(engine::command::build_command(engine::Engine::ClaudeCode, std::nullopt,
                                                  plan::planning_prompt("Habit Tracker", "A habit tracker"), "s-old",
                                                  engine::Access::ReadOnly)
                       .args));
    // The session_id from the result replaces the stored s-old.
    EXPECT_EQ(session(engine::Engine::ClaudeCode), "s-plan");

    auto events = m_app.events();
    ASSERT_FALSE(events.empty());
    // The phase text is emitted before anything from the agent.
    EXPECT_EQ(events[0].second["value"], "Thinking about your app…");
    std::lock_guard lock(m_mutex);
    // The flag covers every moment of the run; the two existence checks cover only the end state.
    EXPECT_FALSE(m_rules_seen);
    EXPECT_FALSE(stdfs::exists(m_workspace / "CLAUDE.md"));
    EXPECT_FALSE(stdfs::exists(m_workspace / "AGENTS.md"));
}

TEST_F(Planning, CodexNeverResumesOrStoresASession)
{
    session::save(m_store, m_project.id, engine::Engine::Codex, "s-codex");
    // Plain output with one bullet line, read by the line scan.
    agent({{"steps", {{{"out", "- What is the one thing it must do?"}}}}});
    auto answer = plan("codex");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"([{"question":"What is the one thing it must do?","options":[]}])"_json);
    auto args = calls()[0]["args"];
    // Position 3 of the codex arguments holds the access mode.
    EXPECT_EQ(args[3], "read-only");
    EXPECT_EQ(std::count(args.begin(), args.end(), "s-codex"), 0);
    // Codex planning neither passes the stored id nor overwrites it.
    EXPECT_EQ(session(engine::Engine::Codex), "s-codex");
}

TEST_F(Planning, AnAnswerWithoutQuestionsIsAnEmptyList)
{
    // No JSON and no line with a question mark, so the result is an empty list rather than an
    // error.
    agent({{"steps", {{{"claude_result", {{"result", "Sounds great, let's build it."}}}}}}});
    auto answer = plan();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::array());
}

// Without a stored session there is no fresh retry: one launch, and the error is prefixed with the
// engine's display name.
TEST_F(Planning, AFailedRunIsTheAnswerAndNothingIsSaved)
{
    agent({{"steps", {{{"err", "model not found"}}}}, {"exit", 1}});
    auto answer = plan();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Claude Code failed: model not found");
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_FALSE(session(engine::Engine::ClaudeCode));
}

TEST_F(Planning, AFailedResumedRunDropsTheStoredConversationAndRunsFresh)
{
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "s-gone");
    // calls scripts successive launches: the resumed one exits 1 with a missing-conversation
    // error, and the second answers with a new session.
    agent({{"calls",
            {{{"exit", 1},
              {"steps", {{{"claude_result", {{"errors", {"No conversation found with session ID: s-gone"}}}}}}}},
             {{"steps", {{{"claude_result", {{"result", "- Who is it for?"}, {"session_id", "s-new"}}}}}}}}}});
    auto answer = plan();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"([{"question":"Who is it for?","options":[]}])"_json);
    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    // The resume id is the last argument of the resumed launch; the second launch has no --resume.
    EXPECT_EQ(log[0]["args"].back(), "s-gone");
    EXPECT_EQ(std::count(log[1]["args"].begin(), log[1]["args"].end(), "--resume"), 0);
    EXPECT_EQ(session(engine::Engine::ClaudeCode), "s-new");
    std::vector<std::string> phases;
    for (const auto& [event, payload] : m_app.events())
        if (payload.value("kind", "") == "phase")
            phases.push_back(payload["value"]);
    // Each attempt emits its own phase event, so the same text appears twice.
    EXPECT_EQ(phases, (std::vector<std::string>{"Thinking about your app…", "Thinking about your app…"}));
}

// Any failed resume leads to a fresh run, not only a missing conversation. The fresh run's error
// is returned, and the stored session stays cleared.
TEST_F(Planning, AFreshRunThatFailsTooIsTheAnswer)
{
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "s-old");
    agent({{"calls", {failing("first failure"), failing("second failure")}}});
    auto answer = plan();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Claude Code failed: second failure");
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_FALSE(session(engine::Engine::ClaudeCode));
}

// With the project stopped, a failed resume is returned as it is: no fresh run, and the stored
// session is kept.
TEST_F(Planning, AfterStopAFailedResumedRunIsTheAnswer)
{
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "s-old");
    cancel::stop_build(m_project.id);
    agent(failing("model not found"));
    auto answer = plan();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Claude Code failed: model not found");
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(session(engine::Engine::ClaudeCode), "s-old");
}

TEST_F(Planning, AMissingProjectRunsNothing)
{
    json args = {{"engine", "claude-code"}, {"model", nullptr}, {"projectId", "no-such-project"}, {"prompt", "x"}};
    std::promise<Result<json>> done;
    m_router.dispatch(m_app.app(), "plan_app", args, [&](Result<json> r) { done.set_value(std::move(r)); });
    // The callback still receives an error, and no agent is launched.
    EXPECT_FALSE(done.get_future().get());
    EXPECT_TRUE(calls().empty());
}

// A stop mark set before planning is still set after a successful plan, so planning does not clear
// it.
TEST_F(Planning, LeavesTheStopMarkAlone)
{
    cancel::stop_build(m_project.id);
    auto answer = plan();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(cancel::is_cancelled(m_project.id));
}

} // namespace
