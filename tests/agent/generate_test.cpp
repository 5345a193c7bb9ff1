/*
 * Exercises the app-generation commands end to end. It checks the pure helpers directly: target
 * choice, attachment naming, image parsing, summary cleanup, prompt templates and repair-prompt
 * trimming. It drives build_app, integrate_app, fix_build, rebuild, clean_build and stop_build
 * through the router inside the Generation fixture. That fixture puts scripted agent and build
 * programs on PATH, writes each agent scenario to agent.json, and reads back the agent call log
 * and xcodebuild.log to count runs and builds. Progress events are intercepted, so a test can
 * record phases, see whether the rules files existed, or press Stop at a chosen phase. Stop tests
 * wait on cancel::running for a registered child, and use router::set_thread_start_for_tests to
 * hold a command's thread and force an ordering between a request and Stop.
 */
#include "agent/generate.h"

#include "../xcode/xcode_env.h"
#include "agent/env.h"
#include "agent/generate_texts.h"
#include "agent/session.h"
#include "command_call.h"
#include "core/cancel.h"
#include "core/project.h"
#include "core/router.h"
#include "core/settings.h"
#include "platform/process.h"
#include "process_watch.h"
#include "xcode/build_logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TestApp;
using testing_support::write_file;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- pure pieces
// ------------------------------------------------------------------

TEST(TargetFrom, SimulatorDeviceAndTeams)
{
    // One row per scenario: the requested device (nullopt and "" are both expected to mean the
    // simulator), the two team settings, the expected team (nullopt marks a simulator target), and
    // whether target_from must refuse.
    struct Case {
        std::optional<std::string> device;
        std::string team_id, device_team_id;
        std::optional<std::string> team; // none: the simulator
        bool fails = false;
    };
    // The rows show the rule: for a real device the device team wins over the general team id
    // (DEV9 over TEAM1). Without a device team it falls back to the team id, which is kept
    // untrimmed even when it is a lone space. A device with neither team must fail.
    const Case cases[] = {
        {std::nullopt, "", "", std::nullopt},
        {"", "TEAM1", "", std::nullopt},
        {"00008110-ABC", "TEAM1", "DEV9", "DEV9"},
        {"00008110-ABC", "TEAM1", "", "TEAM1"},
        {"00008110-ABC", " ", "", " "}, // not trimmed
        {"00008110-ABC", "", "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A fresh TestApp per row keeps one row's settings from leaking into the next.
        TestApp app;
        ASSERT_TRUE(settings::set_settings(app.app(), c.team_id, ""));
        ASSERT_TRUE(settings::set_device_team(app.app(), c.device_team_id));
        auto target = generate::target_from(app.app(), c.device);
        // The failing row is checked only for its message; there is no target to inspect.
        if (c.fails) {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error(), generate::texts::no_device_team);
            continue;
        }
        ASSERT_TRUE(target) << target.error();
        // For the simulator only the kind is compared; udid and team matter just for device
        // targets.
        if (!c.team) {
            EXPECT_EQ(target->kind, ios::Target::Kind::Simulator);
        } else {
            EXPECT_EQ(target->kind, ios::Target::Kind::Device);
            EXPECT_EQ(target->udid, *c.device);
            EXPECT_EQ(target->team, *c.team);
        }
    }
}

TEST(AttachmentFileName, KeepsOnlySafeCharactersOfTheLastComponent)
{
    // Expected names show the rule. Take the last path component ("dir/" still yields "dir"). Drop
    // spaces, parentheses and non-ASCII letters, keep ASCII letters, digits, dots and underscores,
    // and prefix "<position>-". When nothing is left, as with "", "..", "a/..", "/" or
    // all-Cyrillic text, the name is "attachment-<position>". A lone ".png" still counts as
    // something, giving "8-.png".
    const std::tuple<std::string, size_t, std::string> cases[] = {
        {"My Photo (1).png", 0, "0-MyPhoto1.png"},
        {"", 1, "attachment-1"},
        {"../../etc/passwd", 2, "2-passwd"},
        {"/abs/dir/shot_2.JPG", 3, "3-shot_2.JPG"},
        {"dir/", 4, "4-dir"},
        {"..", 5, "attachment-5"},
        {"a/..", 6, "attachment-6"},
        {"фото", 7, "attachment-7"},
        {"фото.png", 8, "8-.png"},
        {"/", 9, "attachment-9"},
    };
    // The input name is streamed on failure so the broken row is identifiable.
    for (const auto& [name, position, expected] : cases)
        EXPECT_EQ(generate::attachment_file_name(name, position), expected) << name;
}

TEST(ImagesFromJson, ObjectsPairsAndBadShapes)
{
    // Two shapes are accepted in one list: an object with "name" and "data" (other keys such as
    // "extra" are ignored), and a two-element array of texts.
    auto images =
        generate::images_from_json(json::parse(R"([{"name":"a.png","data":"QQ==","extra":1},["b.png","Qg=="]])"));
    ASSERT_TRUE(images) << images.error();
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[0].name, "a.png");
    EXPECT_EQ((*images)[1].data, "Qg==");

    // Each message names the 1-based index of the first bad entry. The second row shows that a
    // valid first entry is passed over and reading stops at entry 2. Any other shape, such as a
    // one-element array or a bare number, gets the same generic message.
    const std::pair<const char*, const char*> bad[] = {
        {R"([{"name":"a.png"}])", "Couldn't read attached image 1: missing \"data\""},
        {R"([{"name":"a.png","data":"x"},{"name":3,"data":"x"}])",
         "Couldn't read attached image 2: \"name\" must be text"},
        {R"([["only one"]])",
         "Couldn't read attached image 1: expected an object with \"name\" and "
         "\"data\", or a pair of texts"},
        {R"([7])",
         "Couldn't read attached image 1: expected an object with "
         "\"name\" and \"data\", or a pair of texts"},
    };
    // Each text must be refused as a whole; no partial list comes back.
    for (const auto& [text, message] : bad) {
        auto read = generate::images_from_json(json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), message);
    }
}

TEST(CleanSummary, DropsBuildAndLaunchTalkInAnyCase)
{
    // The rows show which lines are dropped, matched without regard to case: lines about running
    // simctl, build-only or install/launch talk, and "compiles for the simulator". A bare mention
    // of the Simulator ("Works in the Simulator too.") is kept. CRLF becomes LF, blank lines
    // inside stay, and leading and trailing whitespace is trimmed, so a text of only dropped lines
    // yields "".
    const std::pair<std::string, std::string> cases[] = {
        {"Added a notes list.\nI ran SIMCTL to check.\r\nBuild only, no "
         "install.\nIt compiles for the Simulator.",
         "Added a notes list."},
        {"  Kept.\n\nInstall/Launch skipped\nWorks in the Simulator too.\n", "Kept.\n\nWorks in the Simulator too."},
        {"Compiles for simulator\n", ""},
        {"Line one\r\nLine two", "Line one\nLine two"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(generate::clean_summary(text), expected) << text;
}

TEST(DependencyFailure, PackageFolders)
{
    // One error under a SourcePackages/checkouts path is enough to call the whole list a
    // dependency failure, even next to an app-file error.
    EXPECT_TRUE(
        generate::dependency_failure({"x.swift: error: a", "/DD/SourcePackages/checkouts/Lib/A.swift:1: error: b"}));
    // A checkouts folder outside SourcePackages still counts, so the path segment alone is what
    // matters here.
    EXPECT_TRUE(generate::dependency_failure({"/tmp/checkouts/Lib/A.swift:1: error: b"}));
    // The word appearing only in the message text, in another case, does not count; nor does an
    // empty list.
    EXPECT_FALSE(generate::dependency_failure({"/ws/TalloxApp/A.swift:1: error: Sourcepackages"}));
    EXPECT_FALSE(generate::dependency_failure({}));
}

TEST(Prompts, TemplatesByteForByte)
{
    // The templates are compared byte for byte, so any wording change in generate_texts must be
    // mirrored here.
    EXPECT_EQ(generate::request_prompt(generate::Mode::Build, "Notes", "Add a list", {}),
              "App: Notes\nTask: Add a list\n\nEdit the Swift to fulfill the "
              "task, following the project's rules.");
    // In Integration mode the environment key names are joined with ", " and end with a period;
    // only names appear, never values.
    EXPECT_EQ(generate::request_prompt(generate::Mode::Integration, "Notes", "Wire Stripe", {"A", "B_2"}),
              "App: Notes\nIntegration: Wire Stripe\n\nYou may add a Swift "
              "Package dependency (pin an exact version) "
              "for this integration. Put new Swift files in TalloxApp/. Don't "
              "redesign the existing UI. Otherwise "
              "follow the project's rules.\nEnvironment values are available at "
              "runtime via Env.get(\"KEY\"). "
              "Available keys: A, B_2.");
    // Errors follow the "Errors:" header one per line, in the given order, with no trailing
    // newline.
    EXPECT_EQ(generate::build_repair_prompt({"a.swift:1: error: x", "b.swift:2: error: y"}),
              "The previous edits don't compile. Fix the Swift so it builds for "
              "the iOS Simulator.\n\nErrors:\n"
              "a.swift:1: error: x\nb.swift:2: error: y");
    // The note is meant to be appended after note_separator, which supplies the blank line before
    // the warning.
    EXPECT_EQ(std::string(generate::texts::note_separator) + std::string(generate::texts::dependency_note),
              "\n\n⚠️ A dependency didn't compile with your current Xcode "
              "toolchain — that error is inside a "
              "third-party package, not your app code, so editing the app can't "
              "fix it. Use a compatible version of "
              "that SDK (or remove it).");
}

TEST(RepairPrompt, EachErrorOnceAndWithinTheArgumentLimit)
{
    // Repeats are dropped and first-seen order is kept, so {e1,e2,e1,e3,e2} yields the same prompt
    // as {e1,e2,e3}.
    EXPECT_EQ(generate::build_repair_prompt({"e1", "e2", "e1", "e3", "e2"}),
              generate::build_repair_prompt({"e1", "e2", "e3"}));

    std::vector<std::string> errors;
    // 6000 lines of about 70 bytes each come to roughly 420 KB, far over max_argument_bytes, so
    // the prompt must be trimmed.
    for (int i = 0; i < 6000; ++i)
        errors.push_back("/ws/TalloxApp/File" + std::to_string(i) + ".swift:12:7: error: cannot find 'Thing"
                         + std::to_string(i) + "' in scope");
    auto prompt = generate::build_repair_prompt(errors);
    // Trimming keeps lines from the front in order, ends on a whole line and drops the tail, so
    // the last error is absent.
    EXPECT_LE(prompt.size(), engine::command::max_argument_bytes);
    EXPECT_NE(prompt.find(errors[0] + "\n" + errors[1] + "\n"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("' in scope")); // whole lines only
    EXPECT_EQ(prompt.find(errors.back()), std::string::npos);

    // A single line longer than the room is cut on a character boundary.
    std::string huge;
    // Each "é" is two bytes in UTF-8, so this line is 200 bytes against a 120-byte room; a cut at
    // a byte count could split a character.
    for (int i = 0; i < 100; ++i)
        huge += "é";
    auto cut = generate::build_repair_prompt({huge}, 120);
    EXPECT_LE(cut.size(), 120u);
    // Ending on a whole "é" shows the cut landed on a character boundary at or below 120 bytes.
    EXPECT_TRUE(cut.ends_with("é"));
}

// ---- the commands, through the router
// ------------------------------------------------

const std::string broken_file = "TalloxApp/Broken.swift";

// Builds an agent scenario: the steps in before run first, then a result step carrying text, the
// session id, cost 0.5, one turn and usage of 100 input and 10 output tokens. Two such runs
// therefore sum to 200/20/1.0/2, as BuildThenOneRepairThatSucceeds expects.
json says(const std::string& text, const std::string& session = "s-1", json before = json::array(),
          uint64_t input = 100, uint64_t output = 10)
{
    before.push_back({{"claude_result",
                       {{"result", text},
                        {"session_id", session},
                        {"total_cost_usd", 0.5},
                        {"num_turns", 1},
                        {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}}});
    return {{"steps", before}};
}
json breaks(const std::string& text, const std::string& session = "s-1")
{
    // The written file holds a #error directive, so the next build fails with "boom" until some
    // later run removes the file.
    return says(text, session,
                json::array({{{"write_file", {{"path", broken_file}, {"content", "#error(\"boom\")\n"}}}}}));
}
json repairs(const std::string& text)
{
    // Removing broken_file lets the following build succeed; the distinct session id shows which
    // session gets stored.
    return says(text, "s-repair", json::array({{{"remove_file", broken_file}}}));
}
json fails(const std::string& err)
{
    // The agent writes err and exits with status 1, so the run counts as failed.
    return {{"steps", {{{"err", err}}}}, {"exit", 1}};
}
json hangs()
{
    // After one line of text the agent sleeps ten minutes, so only Stop ends it within a test's
    // time.
    return {{"steps", {{{"claude_text", "Working on it"}}, {{"sleep_ms", 600'000}}}}};
}

// A private world: the fake agents and the Xcode stand-ins on PATH, a private
// keychain, a project made from the template, and the router the page uses.
// Every progress event records whether the rules files were in the workspace
// at that moment.
class Generation : public ::testing::Test {
protected:
    // Members are initialised in declaration order. m_xcode comes first, so its root() is ready
    // for the paths these ScopedEnv values point at.
    Generation()
        : m_path("PATH",
                 testing_support::fakes_bin_dir().string() + ":" + testing_support::standins_dir().string()
                     + ":/usr/bin:/bin"),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_xcode.root() / "keychain").string()),
          m_scenario("TALLOX_FAKE_AGENT_SCENARIO", (m_xcode.root() / "agent.json").string()),
          m_agent_log("TALLOX_FAKE_AGENT_LOG", (m_xcode.root() / "agent.log").string()),
          m_router(testing_support::suite_commands())
    {
        // An empty scenario is written so agent.json exists before any test chooses one.
        write_file(m_xcode.root() / "agent.json", "{}");
        // The original emitter is kept and called last, so m_app.events() still records every
        // event that phases() reads.
        auto record = m_app.app().shell.emit;
        m_app.app().shell.emit = [this, record](const std::string& event, const json& payload) {
            {
                // Commands emit from their own threads, so the record of rules presence is guarded
                // by m_mutex.
                std::lock_guard lock(m_mutex);
                if (event == "tallox-progress")
                    m_rules_present.push_back(rules_present());
            }
            // on_phase runs outside the lock, so a hook that presses Stop does not hold m_mutex
            // while the command reacts.
            if (on_phase && payload.value("kind", "") == "phase")
                on_phase(payload.value("value", ""));
            record(event, payload);
        };
        // The project name "My Notes" is what every expected prompt begins with ("App: My Notes").
        auto made = project::create_project(m_app.app(), "My Notes");
        EXPECT_TRUE(made) << made.error();
        m_project = *made;
        m_store = *project::store(m_app.app());
        // The store and workspace path are kept for session, file and rules checks in the tests.
        m_workspace = *m_store.workspace_path(m_project.id);
    }

    ~Generation() override
    {
        // Setting m_released first lets any thread still held by hold() go on before teardown.
        m_released = true;
        // The hook captures this fixture, so it is removed before later tests run commands.
        router::set_thread_start_for_tests(nullptr);
        // The push and the screenshot after a build record events here.
        m_app.app().shutdown();
        cancel::begin(m_project.id);
    }

    // The scripted agent reads its behaviour from agent.json, found through the scenario
    // environment variable set in the constructor.
    void agent(const json& scenario) { write_file(m_xcode.root() / "agent.json", scenario.dump()); }
    // Wraps a list of scenarios under "calls"; the tests give one entry per successive agent call,
    // such as breaks followed by repairs.
    void agent_calls(std::vector<json> calls) { agent({{"calls", calls}}); }

    bool rules_present() const
    {
        // rules_present and rules_absent are not opposites: a workspace holding just one of the
        // two files makes both false.
        return stdfs::exists(m_workspace / "CLAUDE.md") && stdfs::exists(m_workspace / "AGENTS.md");
    }
    bool rules_absent() const
    {
        return !stdfs::exists(m_workspace / "CLAUDE.md") && !stdfs::exists(m_workspace / "AGENTS.md");
    }
    std::vector<bool> rules_seen()
    {
        // Returns a copy taken under the lock, so callers can inspect it while commands still
        // emit.
        std::lock_guard lock(m_mutex);
        return m_rules_present;
    }

    json request(std::string prompt = "Add a notes list", json images = json::array(), json device = nullptr)
    {
        // A null device asks for the simulator and a null model leaves the choice to the engine;
        // images defaults to an empty list.
        return {{"engine", "claude-code"},     {"model", nullptr},
                {"projectId", m_project.id},   {"prompt", std::move(prompt)},
                {"images", std::move(images)}, {"device", std::move(device)}};
    }

    std::future<Result<json>> start(std::string_view name, json args)
    {
        // The promise is held in a shared_ptr because the router keeps its own copy of the
        // callback, which may run on another thread after start returns.
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto answer = done->get_future();
        // dispatch returns whether the command name is known; an unknown name would leave the
        // future unanswered.
        bool known = m_router.dispatch(m_app.app(), name, std::move(args),
                                       [done](Result<json> r) { done->set_value(std::move(r)); });
        EXPECT_TRUE(known) << name;
        return answer;
    }
    Result<json> invoke(std::string_view name, json args) { return start(name, std::move(args)).get(); }

    // Each fake agent call: {"program", "args", "cwd"}. A line still being
    // written is not counted yet.
    std::vector<json> calls() const { return testing_support::read_json_lines(m_xcode.root() / "agent.log"); }
    // The prompt is the agent's second argument.
    static std::string prompt_of(const json& call) { return call["args"][1]; }
    static std::optional<std::string> resume_of(const json& call)
    {
        const auto& args = call["args"];
        // The bound i + 1 < size keeps a trailing "--resume" with no value from reading past the
        // end.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--resume")
                return args[i + 1].get<std::string>();
        return std::nullopt;
    }
    size_t builds() const
    {
        // Each build invocation appends one line to xcodebuild.log, so its newline count is the
        // number of builds; a missing log is expected to read as empty, giving 0.
        auto text = read_file(m_xcode.root() / "xcodebuild.log");
        return std::count(text.begin(), text.end(), '\n');
    }

    std::vector<std::string> phases() const
    {
        std::vector<std::string> out;
        for (const auto& [event, payload] : m_app.events())
            if (event == "tallox-progress" && payload["kind"] == "phase")
                out.push_back(payload["value"]);
        return out;
    }

    // Waits until `ready` holds and a child of the project runs, then
    // presses Stop.
    void stop_when(const std::function<bool()>& ready)
    {
        // It waits for both conditions, because calls() can show a call before the child is
        // registered, and Stop must find something running. After 120 s it checks ready() and
        // presses Stop regardless.
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!(ready() && !cancel::running(m_project.id).empty()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(ready());
        cancel::stop_build(m_project.id);
    }

    // Whether `ready` comes to hold within a generous bound.
    static bool eventually(const std::function<bool()>& ready) { return testing_support::eventually(ready); }

    // Holds the named command's own thread as it starts, before its handler
    // runs, until `ready` holds (or the test ends): the order a busy machine
    // may give. `ready` must stay valid as long as the fixture.
    void hold(std::string command, std::function<bool()> ready, std::string awaited)
    {
        // The hook runs on each command's thread before its handler, but only blocks the named
        // command. It waits until ready() holds or the destructor sets m_released, so a test that
        // fails early still lets the thread finish.
        router::set_thread_start_for_tests([=, this](std::string_view name) {
            if (name == command && !eventually([&] { return m_released || ready(); }))
                ADD_FAILURE() << "the held " << command << " waited in vain for " << awaited;
        });
    }

    static Result<json> answer_of(std::future<Result<json>>& pending, const std::string& command)
    {
        // The 120 s bound turns a command that never answers into a test failure instead of a
        // hang.
        if (pending.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << command << " never answered";
            return fail(command + " never answered");
        }
        return pending.get();
    }

    std::optional<std::string> stored_session() const
    {
        // value() unwraps the load result, so an unreadable sessions file would surface here
        // rather than as nullopt.
        return session::load(m_store, m_project.id, engine::Engine::ClaudeCode).value();
    }

    // m_xcode is declared first so it is built before the members whose initialisers use its
    // root().
    xcode_test::XcodeEnv m_xcode;
    ScopedEnv m_path, m_keychain, m_scenario, m_agent_log;
    TestApp m_app;
    router::Router m_router;
    project::Project m_project;
    project::ProjectStore m_store;
    stdfs::path m_workspace;
    // Called with the text of each phase event, on whichever thread emitted it.
    std::function<void(const std::string& phase)> on_phase;
    std::atomic<bool> m_released = false; // a held command goes on
    std::mutex m_mutex;
    // One entry per progress event, true when both rules files existed at that moment.
    std::vector<bool> m_rules_present; // guarded by m_mutex
};

TEST_F(Generation, BuildThenOneRepairThatSucceeds)
{
    // The first build fails on the #error file, the single repair removes it, and the second build
    // succeeds.
    agent_calls({breaks("Added a list.", "s-first"), repairs("Fixed the list.")});
    auto answer = invoke("build_app", request());
    ASSERT_TRUE(answer) << answer.error();

    EXPECT_EQ((*answer)["agent_summary"], "Fixed the list.");
    EXPECT_EQ((*answer)["repair_attempts"], 1);
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "succeeded");
    EXPECT_EQ((*answer)["run"]["launched"], true);
    // Usage of both runs summed.
    EXPECT_EQ((*answer)["usage"], json(engine::to_json(engine::Usage{200, 20, 1.0, 2})));

    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(prompt_of(log[0]),
              "App: My Notes\nTask: Add a notes list\n\nEdit the Swift to "
              "fulfill the task, following the project's rules.");
    // No session was stored beforehand, so the first run starts a new conversation.
    EXPECT_FALSE(resume_of(log[0]));
    // The repair continues the first run's conversation with the errors.
    EXPECT_TRUE(prompt_of(log[1]).starts_with("The previous edits don't compile. Fix the Swift so it builds for the "
                                              "iOS Simulator.\n\nErrors:\n"));
    EXPECT_NE(prompt_of(log[1]).find("error: boom"), std::string::npos);
    EXPECT_EQ(resume_of(log[1]), "s-first");
    // Only the first run's session is kept.
    EXPECT_EQ(stored_session(), "s-first");
    EXPECT_EQ(builds(), 2u);

    // One "Compiling…" per build; the repair round is numbered out of a limit of three.
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"Writing your app…", "Compiling…", "Fixing build (1/3)…", "Compiling…",
                                        "Launching on simulator…"}));
    // The rules files were there throughout, and are gone now.
    auto seen = rules_seen();
    // A non-empty record keeps the all_of check below from passing vacuously.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    EXPECT_TRUE(rules_absent());
    // Env.swift is generated into the app sources during the request.
    EXPECT_TRUE(stdfs::exists(m_workspace / "TalloxApp" / "Env.swift"));
}

TEST_F(Generation, ThreeFailingRoundsAnswerTheLastResult)
{
    // The repair runs only answer without removing the broken file, so every build fails until the
    // limit of three repairs is reached.
    agent_calls({breaks("Added a list."), says("Tried once."), says("Tried twice."), says("Tried thrice.")});
    auto answer = invoke("build_app", request());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["repair_attempts"], 3);
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "failed");
    EXPECT_EQ((*answer)["agent_summary"], "Tried thrice.");
    // Four runs at 100 input tokens each.
    EXPECT_EQ((*answer)["usage"]["input_tokens"], 400);
    EXPECT_EQ(calls().size(), 4u);
    EXPECT_EQ(builds(), 4u);
    auto p = phases();
    // Each round's phase appears exactly once, so none is skipped or repeated.
    for (const char* round : {"Fixing build (1/3)…", "Fixing build (2/3)…", "Fixing build (3/3)…"})
        EXPECT_EQ(std::count(p.begin(), p.end(), round), 1) << round;
    EXPECT_TRUE(rules_absent());
}

TEST_F(Generation, PackageDependencyErrorGetsNoRepairAndTheNote)
{
    agent(says("Added the SDK."));
    // The failing file lies in a SourcePackages/checkouts path and exit status 65 marks the build
    // failed, so dependency_failure applies.
    m_xcode.xcodebuild_scenario({{"stdout",
                                  "CompileSwift normal "
                                  "arm64\n/DD/SourcePackages/checkouts/Lib/Sources/Lib/"
                                  "A.swift:3:1: error: "
                                  "cannot find 'Foo' in scope\n** BUILD FAILED **\n"},
                                 {"exit", 65}});
    auto answer = invoke("integrate_app", request("Add payments"));
    ASSERT_TRUE(answer) << answer.error();
    // No repair is attempted, since editing the app cannot fix a package; the summary gains the
    // separator and the dependency note instead.
    EXPECT_EQ((*answer)["repair_attempts"], 0);
    EXPECT_EQ((*answer)["agent_summary"], "Added the SDK.\n\n" + std::string(generate::texts::dependency_note));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(prompt_of(calls()[0]).starts_with("App: My Notes\nIntegration: Add payments\n"));
    EXPECT_EQ(phases().front(), "Setting up the integration…");
}

TEST_F(Generation, LaunchProblemIsNotedAfterASuccessfulBuild)
{
    // With no simulators and no devices the build can succeed but the launch cannot.
    write_file(m_xcode.state_file(), R"({"simulators":[],"devices":[]})");
    agent(says("Added a list."));
    auto answer = invoke("build_app", request());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "succeeded");
    ASSERT_TRUE((*answer)["run"]["launch_error"].is_string());
    // The launch error text is appended to the summary after the success notice.
    EXPECT_EQ((*answer)["agent_summary"],
              "Added a list.\n\n✅ Your app built successfully, but tallox "
              "couldn't run it: "
                  + (*answer)["run"]["launch_error"].get<std::string>());
}

TEST_F(Generation, FailedResumedRunClearsTheSessionAndRunsFresh)
{
    // A stored session makes the first run resume it.
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "stale");
    // The resumed run fails, so the session is cleared and one fresh run follows with the same
    // prompt.
    agent_calls({fails("No conversation found with session ID: stale"), says("Started over.", "s-new")});
    auto answer = invoke("integrate_app", request("Add payments"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["agent_summary"], "Started over.");

    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(resume_of(log[0]), "stale");
    EXPECT_FALSE(resume_of(log[1]));
    EXPECT_EQ(prompt_of(log[0]), prompt_of(log[1]));
    // The fresh run's session replaces the stale one.
    EXPECT_EQ(stored_session(), "s-new");
    auto p = phases();
    ASSERT_GE(p.size(), 2u);
    // Phases show the integration setup first, then a writing phase for the run.
    EXPECT_EQ(p[0], "Setting up the integration…");
    EXPECT_EQ(p[1], "Writing your app…");
}

TEST_F(Generation, FreshRunThatFailsTooIsTheAnswer)
{
    // Both the resumed run and the fresh run fail here.
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "stale");
    agent_calls({fails("first trouble"), fails("second trouble")});
    auto answer = invoke("build_app", request());
    ASSERT_FALSE(answer);
    // The answer carries the fresh run's error, not the first one.
    EXPECT_NE(answer.error().find("second trouble"), std::string::npos);
    // The cleared session is not put back after the fresh run also fails.
    EXPECT_FALSE(stored_session());
    EXPECT_EQ(builds(), 0u);
    EXPECT_TRUE(rules_absent());
}

TEST_F(Generation, FailedFirstRunWithoutSessionIsTheAnswer)
{
    // With no stored session there is nothing to retry, so one failed call is the whole request.
    agent(fails("out of credits"));
    auto answer = invoke("build_app", request());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("out of credits"), std::string::npos);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(builds(), 0u);
    EXPECT_TRUE(rules_absent());
}

TEST_F(Generation, HalfWrittenRulesAreRemovedToo)
{
    // AGENTS.md cannot be replaced by a file: the second write fails.
    write_file(m_workspace / "AGENTS.md" / "keep", "x");
    // A directory where AGENTS.md should go means the rules cannot both be written. The request
    // fails before any agent call, and the CLAUDE.md already written must be removed.
    auto answer = invoke("build_app", request());
    ASSERT_FALSE(answer);
    EXPECT_FALSE(stdfs::exists(m_workspace / "CLAUDE.md"));
    EXPECT_TRUE(calls().empty());
}

TEST_F(Generation, ThousandsOfErrorLinesStillStartTheRepair)
{
    std::string out = "CompileSwift normal arm64\n";
    // 4000 distinct errors each printed twice, 8000 lines in all, far over the argument limit for
    // the repair prompt.
    for (int i = 0; i < 4000; ++i) {
        std::string line = "/ws/TalloxApp/Screen" + std::to_string(i)
            + ".swift:10:5: error: cannot find 'SomeLongIdentifierName' in scope\n";
        out += line + line; // every line twice
    }
    out += "** BUILD FAILED **\n";
    m_xcode.xcodebuild_scenario({{"stdout", out}, {"exit", 65}});
    agent_calls({says("Added screens."), says("Tried.")});
    auto answer = invoke("build_app", request());
    ASSERT_TRUE(answer) << answer.error();
    // The build output is fixed for every build, so each repair round fails and all three rounds
    // run.
    EXPECT_EQ((*answer)["repair_attempts"], 3);
    auto log = calls();
    ASSERT_EQ(log.size(), 4u);
    auto prompt = prompt_of(log[1]);
    EXPECT_LE(prompt.size(), engine::command::max_argument_bytes);
    auto first = std::string("/ws/TalloxApp/Screen0.swift:10:5: error: cannot "
                             "find 'SomeLongIdentifierName' in scope");
    // A line directly followed by its own copy would mean duplicates survived.
    EXPECT_EQ(prompt.find(first + "\n" + first), std::string::npos);
    // The first error is followed by the next distinct one, showing deduplication keeps the output
    // order.
    EXPECT_NE(prompt.find(first + "\n/ws/TalloxApp/Screen1.swift"), std::string::npos);
}

TEST_F(Generation, AttachmentsAreStoredAndNamedInTheTask)
{
    agent(says("Used the sketch."));
    // The entries exercise a data-URL prefix, surrounding whitespace with an empty name,
    // undecodable data, an extra "size" key and the two-element array form.
    json images = json::array({
        {{"name", "My Photo (1).png"}, {"data", "data:image/png;base64,aGVsbG8="}},
        {{"name", ""}, {"data", "  d29ybGQ=\n"}},
        {{"name", "bad.png"}, {"data", "not base64!"}},
        {{"name", "sketch.jpg"}, {"data", "c2tldGNo"}, {"size", 6}},
        json::array({"pair.png", "cGFpcg=="}), // the record's array form passes the router too
    });
    auto answer = invoke("build_app", request("Match the sketch", images));
    ASSERT_TRUE(answer) << answer.error();
    // Saved names keep each image's position, so the skipped third image leaves a gap:
    // 3-sketch.jpg follows attachment-1.
    auto folder = m_workspace / ".tallox-attachments";
    EXPECT_EQ(read_file(folder / "0-MyPhoto1.png"), "hello");
    EXPECT_EQ(read_file(folder / "attachment-1"), "world");
    EXPECT_FALSE(stdfs::exists(folder / "2-bad.png"));
    EXPECT_EQ(read_file(folder / "3-sketch.jpg"), "sketch");
    EXPECT_EQ(read_file(folder / "4-pair.png"), "pair");
    // The saved paths are listed in order, joined with ", ", between the task and the closing
    // instruction.
    EXPECT_EQ(prompt_of(calls()[0]),
              "App: My Notes\nTask: Match the sketch\n\nThe user attached "
              "file(s) for reference — open and use them to "
              "inform the change: "
                  + (folder / "0-MyPhoto1.png").string() + ", " + (folder / "attachment-1").string() + ", "
                  + (folder / "3-sketch.jpg").string() + ", " + (folder / "4-pair.png").string()
                  + "\n\nEdit the Swift to fulfill the task, following the "
                    "project's rules.");
}

TEST_F(Generation, UndecodableImagesLeaveTheTaskAlone)
{
    TestApp& app = m_app;
    // The fixture's workspace exists, yet none of these three payloads decodes, so nothing is
    // saved and the task text comes back unchanged.
    auto text = generate::with_attachments(app.app(), m_project.id, "Do it",
                                           {{"a.png", "%%%"}, {"b.png", "QQ"}, {"c.png", "data:;base64,@@@"}});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Do it");
    // With no images for a project that does not exist, the task is returned as is and no
    // workspace is created for it.
    auto none = generate::with_attachments(app.app(), "other-project", "Do it", {});
    EXPECT_EQ(none, "Do it");
    EXPECT_FALSE(stdfs::exists(*m_store.workspace_path("other-project")));
}

TEST_F(Generation, EnvironmentValuesReachTheAppButOnlyTheirNamesTheAgent)
{
    auto dir = *m_store.project_dir(m_project.id);
    // A value holding a newline shows how Env.swift escapes it.
    ASSERT_TRUE(env::set_var(dir, m_project.id, "API_KEY", "sk-secret\nline"));
    ASSERT_TRUE(env::set_var(dir, m_project.id, "REGION", "eu"));
    agent(says("Wired it."));
    auto answer = invoke("build_app", request());
    ASSERT_TRUE(answer) << answer.error();
    auto prompt = prompt_of(calls()[0]);
    // The agent sees the key names in the order listed, never a value.
    EXPECT_TRUE(prompt.ends_with("\nEnvironment values are available at runtime via "
                                 "Env.get(\"KEY\"). Available keys: API_KEY, REGION."));
    EXPECT_EQ(prompt.find("sk-secret"), std::string::npos);
    auto swift = read_file(m_workspace / "TalloxApp" / "Env.swift");
    // The value reaches Env.swift with the newline written as the escape \n.
    EXPECT_NE(swift.find("sk-secret\\nline"), std::string::npos);
}

TEST_F(Generation, RefusedRequestsStoreNothing)
{
    const json image = json::array({{{"name", "a.png"}, {"data", "QQ=="}}});
    // Each row names the refusal, the request and the exact message expected.
    struct Case {
        const char* what;
        json args;
        std::string message;
    };
    const Case cases[] = {
        {"device without a team", request("Do it", image, "UDID-1"), std::string(generate::texts::no_device_team)},
        {"bad model",
         [&] {
             auto args = request("Do it", image);
             // A model starting with "-" could be read as an option by the agent program.
             args["model"] = "--dangerously-skip";
             return args;
         }(),
         "The model name can't start with \"-\" or contain control characters."},
    };
    for (const auto& c : cases) {
        auto answer = invoke("build_app", c.args);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.message) << c.what;
        // Refusal must come before attachments are stored, though each request carries an image.
        EXPECT_FALSE(stdfs::exists(m_workspace / ".tallox-attachments")) << c.what;
    }
    EXPECT_TRUE(calls().empty());
}

// Links the agent (or anyone) left in the workspace never lead a request's
// writes (attachments, Env.swift, the icon set) outside it.
TEST_F(Generation, LinksPlantedInTheWorkspaceLeadNoWriteOutside)
{
    const json image = json::array({{{"name", "a.png"}, {"data", "QQ=="}}});
    // Each planted link replaces a folder that the request writes into: attachments, the app
    // sources, or the asset catalogue.
    for (const char* planted : {".tallox-attachments", "TalloxApp", "TalloxApp/Assets.xcassets"}) {
        testing_support::TempDir outside;
        auto at = m_workspace / planted;
        // A real folder is moved aside to "kept" and restored after the round, so the next round
        // starts from the template again.
        auto kept = m_workspace.parent_path() / "kept";
        stdfs::remove_all(kept);
        if (stdfs::exists(at))
            stdfs::rename(at, kept);
        stdfs::create_directory_symlink(outside.path(), at);
        agent(says("Done."));
        (void)invoke("build_app", request("Do it", image));
        // Nothing may appear in the link's target.
        EXPECT_TRUE(stdfs::is_empty(outside.path())) << planted;
        stdfs::remove(at);
        if (stdfs::exists(kept))
            stdfs::rename(kept, at);
    }
}

TEST_F(Generation, UnknownProjectIsRefused)
{
    auto args = request();
    // A path-like id gets the same message project::check_id gives.
    args["projectId"] = "../etc";
    auto answer = invoke("build_app", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), project::check_id("../etc").error());
    // A well-formed id with no project is also refused.
    args["projectId"] = "missing-project";
    EXPECT_FALSE(invoke("build_app", args));
    EXPECT_TRUE(calls().empty());
}

// ---- Stop
// -------------------------------------------------------------------------

TEST_F(Generation, StopDuringTheFirstRun)
{
    // The agent hangs, so Stop arrives while the first run is its only child.
    agent(hangs());
    auto pending = start("build_app", request());
    // One logged call plus a registered child means the agent is running.
    stop_when([&] { return calls().size() == 1; });
    auto answer = pending.get();
    EXPECT_FALSE(answer);
    EXPECT_EQ(builds(), 0u);
    EXPECT_TRUE(rules_absent());
}

TEST_F(Generation, StopDuringAResumedRunStartsNoFreshRun)
{
    // Stop during a resumed run must not count as a failed resume.
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "kept");
    agent(hangs());
    auto pending = start("build_app", request());
    stop_when([&] { return calls().size() == 1; });
    EXPECT_FALSE(pending.get());
    // No fresh run starts, and the kept session is not cleared.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(stored_session(), "kept");
}

TEST_F(Generation, AnUnreadableSessionsFileRefusesTheRunBeforeTheAgent)
{
    const auto file = m_store.root / m_project.id / "agent-sessions.json";
    // A number where a session id text is expected makes the sessions file unreadable.
    write_file(file, R"({"claude-code":7})");
    agent(says("Added a list."));
    auto answer = start("build_app", request()).get();
    ASSERT_FALSE(answer);
    // The error names the file and comes before any agent call or rules write.
    EXPECT_TRUE(answer.error().starts_with("Couldn't read " + file.filename().string() + ": ")) << answer.error();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(rules_absent());
    // The unreadable file is left exactly as it was.
    EXPECT_EQ(read_file(file), R"({"claude-code":7})");
}

TEST_F(Generation, StopDuringTheFreshRun)
{
    session::save(m_store, m_project.id, engine::Engine::ClaudeCode, "stale");
    // The resumed run fails and clears the session; the fresh run hangs until Stop.
    agent_calls({fails("session expired"), hangs()});
    auto pending = start("build_app", request());
    stop_when([&] { return calls().size() == 2; });
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(builds(), 0u);
    // The session cleared after the failed resume stays cleared.
    EXPECT_FALSE(stored_session());
}

TEST_F(Generation, StopDuringTheFirstBuildAnswersItWithoutRepairs)
{
    agent(says("Added a list."));
    // The build prints one line and hangs, so Stop lands inside the first build.
    m_xcode.xcodebuild_scenario({{"stdout", "CompileSwift normal arm64\n"}, {"hang", true}});
    auto pending = start("build_app", request());
    stop_when([&] { return builds() == 1; });
    auto answer = pending.get();
    // A build stopped this way is answered as a failed build rather than an error, and no repair
    // follows.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "failed");
    EXPECT_EQ((*answer)["repair_attempts"], 0);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Generation, StopAsTheWritingBeginsStartsNoAgent)
{
    // Pressed while nothing runs yet: only the mark is set, and the agent
    // must not start.
    on_phase = [this](const std::string& phase) {
        if (phase == generate::texts::phase_writing)
            cancel::stop_build(m_project.id);
    };
    agent(says("Added a list."));
    auto answer = invoke("build_app", request());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), generate::texts::build_stopped);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(builds(), 0u);
    EXPECT_TRUE(rules_absent());
}

// The page's Stop for a request that arrived, while the request's thread has
// not started its work yet: the request starts nothing and answers that it
// stopped.
TEST_F(Generation, AStopAfterARequestArrivedStopsItBeforeItsFirstStep)
{
    // A failing build log lets fix_build proceed to real work if Stop were ignored.
    write_file(m_workspace / ".tallox-build" / "build.log",
               "/ws/TalloxApp/A.swift:1:1: error: one\n** BUILD FAILED **\n");
    agent(says("Added a list."));
    const json fix = {{"engine", "claude-code"}, {"model", nullptr}, {"projectId", m_project.id}, {"device", nullptr}};
    // Each command that starts work on a project gets the same check.
    const std::pair<const char*, json> requests[] = {
        {"build_app", request()},
        {"integrate_app", request("Add payments")},
        {"fix_build", fix},
        {"rebuild", {{"projectId", m_project.id}, {"device", nullptr}}},
    };
    for (const auto& [command, args] : requests) {
        SCOPED_TRACE(command);
        // Removing both logs each round makes the counts below refer to this command only.
        stdfs::remove(m_xcode.root() / "agent.log");
        stdfs::remove(m_xcode.root() / "xcodebuild.log");
        // The flag lives in a shared_ptr because the hold hook keeps the lambda beyond this
        // iteration.
        auto stop_answered = std::make_shared<std::atomic<bool>>(false);
        auto stop_answered_yet = [stop_answered] { return stop_answered->load(); };
        // The command's thread waits until Stop has answered, so Stop arrives after the request
        // but before its first step.
        hold(command, stop_answered_yet, "Stop to answer");
        auto pending = start(command, args);
        auto stopped = invoke("stop_build", {{"projectId", m_project.id}});
        ASSERT_TRUE(stopped) << stopped.error();
        *stop_answered = true;
        auto answer = answer_of(pending, command);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), generate::texts::build_stopped);
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(builds(), 0u);
        EXPECT_TRUE(rules_absent());
    }
}

// A helper the agent started in a session of its own (a preview server) is
// out of the group Stop kills as it arrives. Here Stop's own thread comes
// only after the build's runner saw the agent die and left the registry, so
// it finds nothing: the helper must be gone all the same when Stop answers.
TEST_F(Generation, AHelperThatLeftTheGroupIsGoneWhenStopAnswersThoughTheRunLeftFirst)
{
    // As at start-up: what a run leaves behind stays among our descendants.
    ASSERT_TRUE(process::become_subreaper());
    const auto helper_file = m_xcode.root() / "helper.pid";
    // The helper runs in a session of its own with its output closed and writes its pid, so Stop's
    // group kill does not reach it.
    agent({{"steps",
            {{{"grandchild", {{"own_session", true}, {"close_output", true}, {"pid_file", helper_file.string()}}}},
             {{"claude_text", "Starting the preview"}},
             {{"sleep_ms", 600'000}}}}});
    auto build = start("build_app", request());
    const pid_t helper = testing_support::wait_for_pid(helper_file.string());
    ASSERT_GT(helper, 1) << "the agent never started its helper";
    ASSERT_TRUE(eventually([&] { return !cancel::running(m_project.id).empty(); })) << "the agent never registered";

    auto runner_left = [this] { return cancel::running(m_project.id).empty(); };
    // Stop's thread waits until the build's runner has left the registry, so Stop finds nothing
    // registered.
    hold("stop_build", runner_left, "the build's runner to leave");
    auto stopped = invoke("stop_build", {{"projectId", m_project.id}});
    ASSERT_TRUE(stopped) << stopped.error();
    // The helper must be dead by the time Stop answers, even though Stop saw no running child.
    EXPECT_FALSE(testing_support::is_alive(helper));
    EXPECT_FALSE(answer_of(build, "build_app"));

    // Kills and reaps a surviving helper so it does not outlive the test.
    if (testing_support::is_alive(helper)) {
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
    }
}

TEST_F(Generation, StopDuringTheSecondRepairRun)
{
    // The third call, the second repair, hangs until Stop.
    agent_calls({breaks("Added a list."), says("Tried once."), hangs()});
    auto pending = start("build_app", request());
    stop_when([&] { return calls().size() == 3; });
    EXPECT_FALSE(pending.get());
    // Two builds ran: the first and the one after the first repair.
    EXPECT_EQ(builds(), 2u);
    EXPECT_TRUE(rules_absent());
}

TEST_F(Generation, StopDuringTheSecondRepairBuildEndsTheLoop)
{
    // The second repair makes the next build hang, so Stop lands inside it.
    auto scenario = m_workspace / ".test" / "xcodebuild.json";
    write_file(scenario, "{}");
    ScopedEnv steer("TALLOX_XCODEBUILD_SCENARIO", scenario.string());
    // The second repair writes {"hang":true} into the build scenario, so the third build hangs and
    // Stop lands inside it.
    agent_calls(
        {breaks("Added a list."), says("Tried once."),
         says("Tried twice.", "s-2",
              json::array({{{"write_file", {{"path", ".test/xcodebuild.json"}, {"content", R"({"hang":true})"}}}}}))});
    auto pending = start("build_app", request());
    stop_when([&] { return builds() == 3; });
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error();
    // The loop ends on Stop and answers with the rounds completed and the summary of the last
    // finished run.
    EXPECT_EQ((*answer)["repair_attempts"], 2);
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "failed");
    EXPECT_EQ((*answer)["agent_summary"], "Tried twice.");
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Generation, StopBetweenARepairRoundsCheckAndItsAgentStartsNoAgent)
{
    // Pressed as the second round begins, after the loop looked for a Stop.
    on_phase = [this](const std::string& phase) {
        // Stop is pressed when the second round begins, after the loop's own check for Stop, so
        // the stop mark is what keeps the agent from starting.
        if (phase == "Fixing build (2/3)…")
            cancel::stop_build(m_project.id);
    };
    agent_calls({breaks("Added a list."), says("Tried once."), says("Tried twice.")});
    auto answer = invoke("build_app", request());
    ASSERT_TRUE(answer) << answer.error();
    // Only the first repair counts, and its summary is the answer.
    EXPECT_EQ((*answer)["repair_attempts"], 1);
    EXPECT_EQ((*answer)["agent_summary"], "Tried once.");
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(builds(), 2u);
}

TEST_F(Generation, NewRequestClearsAnOldStop)
{
    // A Stop pressed before the request began must not carry over to it.
    cancel::stop_build(m_project.id);
    agent(says("Added a list."));
    auto answer = invoke("build_app", request());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "succeeded");
}

// ---- fix_build, rebuild, clean_build
// ------------------------------------------------

TEST_F(Generation, FixBuildWithoutAUsableLog)
{
    // No build log exists yet in a fresh workspace.
    json args = {{"engine", "claude-code"}, {"model", nullptr}, {"projectId", m_project.id}, {"device", nullptr}};
    auto answer = invoke("fix_build", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No build log to fix from — run a build first.");

    // A byte that is not valid UTF-8 makes the log unreadable.
    write_file(m_workspace / ".tallox-build" / "build.log", "bad \xff bytes error: x\n");
    EXPECT_EQ(invoke("fix_build", args).error(),
              "Couldn't read .tallox-build/build.log in the workspace: It is not UTF-8 text.");

    // A log without error lines gives nothing to fix.
    write_file(m_workspace / ".tallox-build" / "build.log", "CompileSwift\n** BUILD SUCCEEDED **\n");
    EXPECT_EQ(invoke("fix_build", args).error(), "The last build log doesn't show any errors to fix.");
    EXPECT_TRUE(calls().empty());
}

TEST_F(Generation, FixBuildHandsTheLoggedErrorsToTheAgentInsideTheBuildPrompt)
{
    // The duplicated error line should reach the agent once.
    write_file(m_workspace / ".tallox-build" / "build.log",
               "/ws/TalloxApp/A.swift:1:1: error: one\n/ws/TalloxApp/A.swift:1:1: "
               "error: one\n** BUILD FAILED **\n");
    agent(says("Fixed it."));
    json args = {{"engine", "claude-code"}, {"model", nullptr}, {"projectId", m_project.id}, {"device", ""}};
    auto answer = invoke("fix_build", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["repair_attempts"], 0);
    // The repair text becomes the task inside the ordinary build prompt, and the command reports
    // no repair rounds of its own.
    EXPECT_EQ(prompt_of(calls()[0]),
              "App: My Notes\nTask: The previous edits don't compile. Fix the "
              "Swift so it builds for the iOS "
              "Simulator.\n\nErrors:\n/ws/TalloxApp/A.swift:1:1: error: "
              "one\n\nEdit the Swift to fulfill the task, "
              "following the project's rules.");
    // fix_build shows the writing phase, not a fixing one.
    EXPECT_EQ(phases().front(), "Writing your app…");
}

// A log far longer than the log view shows: its end is read, and the errors
// there reach the agent.
TEST_F(Generation, FixBuildReadsTheEndOfALongLog)
{
    // The filler is as long as the tail that is read, so only what follows it, the late error,
    // lies in the part read.
    const std::string filler(build_logs::tail_bytes(build_logs::build_log_limit), 'x');
    write_file(m_workspace / ".tallox-build" / "build.log",
               "/ws/TalloxApp/A.swift:1:1: error: early\n" + filler + "\n/ws/TalloxApp/B.swift:2:1: error: late\n"
                   + "** BUILD FAILED **\n");
    agent(says("Fixed it."));
    json args = {{"engine", "claude-code"}, {"model", nullptr}, {"projectId", m_project.id}, {"device", ""}};
    auto answer = invoke("fix_build", args);
    ASSERT_TRUE(answer) << answer.error();
    const auto prompt = prompt_of(calls()[0]);
    EXPECT_NE(prompt.find("B.swift:2:1: error: late"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("error: early"), std::string::npos) << prompt;
}

TEST_F(Generation, RebuildBuildsWithoutTheAgent)
{
    // A stored Stop must not stop a rebuild started afterwards.
    cancel::stop_build(m_project.id); // an old Stop does not stop a new rebuild
    json args = {{"projectId", m_project.id}, {"device", nullptr}};
    auto answer = invoke("rebuild", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["agent_summary"], "");
    EXPECT_EQ((*answer)["repair_attempts"], 0);
    // No agent ran, so there is no usage, and the summary is empty.
    EXPECT_TRUE((*answer)["usage"].is_null());
    EXPECT_EQ((*answer)["run"]["report"]["outcome"], "succeeded");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(stdfs::exists(m_workspace / "TalloxApp" / "Env.swift"));
    auto seen = rules_seen();
    // The rules files are never written for a rebuild.
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](bool b) { return b; }));
}

TEST_F(Generation, CleanBuildTwiceAnswersNullBothTimes)
{
    write_file(m_workspace / ".tallox-build" / "build.log", "x");
    json args = {{"projectId", m_project.id}};
    auto first = invoke("clean_build", args);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_null());
    // The build folder is removed and the sources stay; a second clean on the missing folder still
    // answers null.
    EXPECT_FALSE(stdfs::exists(m_workspace / ".tallox-build"));
    auto second = invoke("clean_build", args);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->is_null());
    EXPECT_TRUE(stdfs::exists(m_workspace / "TalloxApp"));
}

} // namespace
