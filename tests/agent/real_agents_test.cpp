// Generation and planning through the real Claude Code and Codex command-line
// tools (pinned in tests/agent-tools, installed by scripts/test), talking to
// the fake model service on a loopback port. The tools get the service's
// address and a dummy key from the environment, run in a private HOME with
// their telemetry and update checks off, and have a proxy that is the fake
// itself, so any attempt to reach another host shows in its log and goes no
// further.

#include "../xcode/xcode_env.h"
#include "agent/generate.h"
#include "agent/plan.h"
#include "agent/session.h"
#include "core/cancel.h"
#include "core/project.h"
#include "platform/clocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

using namespace testing_support;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using engine::Engine;

namespace {

const std::string model_key = "dummy-model-key";

stdfs::path tools_bin()
{
    return source_dir() / "tests/agent-tools/node_modules/.bin";
}

// The fake model service of tests/fakes for one test.
class FakeModelService {
public:
    explicit FakeModelService(json answers)
        : m_config(write_config(m_dir, std::move(answers))),
          m_fake("fake_model_service", m_config)
    {
    }

    const std::string& url() const { return m_fake.url(); }

    std::vector<json> requests() const { return testing_support::read_json_lines(m_dir / "requests.log"); }
    // The requests that started a turn (not those carrying a tool's answer).
    size_t turns() const
    {
        auto all = requests();
        return std::count_if(all.begin(), all.end(), [](const json& r) { return r["tool_result"].is_null(); });
    }

private:
    static stdfs::path write_config(const TempDir& dir, json answers)
    {
        json config{
            {"key", model_key}, {"scripts", {{"turn", std::move(answers)}}}, {"log", (dir / "requests.log").string()}};
        write_file(dir / "config.json", config.dump());
        return dir / "config.json";
    }

    TempDir m_dir;
    stdfs::path m_config;
    LoopbackFake m_fake;
};

// Every regular file under a folder with its content.
std::map<std::string, std::string> snapshot(const stdfs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[stdfs::relative(entry.path(), root).string()] = read_file(entry.path());
    return files;
}

json writes(const stdfs::path& path, const std::string& text)
{
    return {{"write", {{"path", path.string()}, {"content", "written by the agent"}}}, {"text", text}};
}
json model_says(const std::string& text)
{
    return {{"text", text}};
}
json status(int code)
{
    return {{"status", code}};
}
json drops()
{
    return {{"drop", true}};
}

const std::string questions = R"([{"question":"Who is it for?","options":["Me","My family"]}])";

// A project made from the template, the Xcode stand-ins, and the real tools
// first on PATH. `serve` starts the fake model service and points the tools
// at it.
class RealAgents : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stdfs::exists(tools_bin() / "claude") || !stdfs::exists(tools_bin() / "codex")) {
            if (std::getenv("TALLOX_REQUIRE_AGENT_TOOLS"))
                FAIL() << "the agent tools are not installed in " << tools_bin();
            GTEST_SKIP() << "the agent tools are not installed (scripts/test "
                            "installs them into "
                         << tools_bin() << ")";
        }
        auto made = project::create_project(m_app.app(), "My Notes");
        ASSERT_TRUE(made) << made.error();
        m_project = *made;
        m_store = *project::store(m_app.app());
        m_workspace = *m_store.workspace_path(m_project.id);
        restart_clock();
    }
    void TearDown() override
    {
        if (!m_project.id.empty())
            cancel::begin(m_project.id);
        restore_env();
    }

    void set(const std::string& name, std::optional<std::string> value)
    {
        m_env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
    }
    // Newest first, so every variable ends with the value it had before.
    void restore_env()
    {
        while (!m_env.empty())
            m_env.pop_back();
    }

    // A fresh service and no stored conversation: each case starts alike.
    void serve(json answers)
    {
        restore_env();
        for (auto engine : engine::all_engines)
            session::clear(m_store, m_project.id, engine);
        m_service = std::make_unique<FakeModelService>(std::move(answers));
        const auto home = m_xcode.root() / "home";
        const auto& url = m_service->url();
        set("PATH", tools_bin().string() + ":" + standins_dir().string() + ":/usr/bin:/bin");
        set("HOME", home.string());
        set("XDG_CONFIG_HOME", std::nullopt);
        set("XDG_CACHE_HOME", std::nullopt);
        // Claude Code: the service, the dummy key, no retries or fallback
        // requests of its own (Tallox's retries are under test) and nothing
        // that is not needed.
        set("ANTHROPIC_BASE_URL", url);
        set("ANTHROPIC_API_KEY", model_key);
        set("CLAUDE_CODE_MAX_RETRIES", "0");
        set("CLAUDE_CODE_DISABLE_NONSTREAMING_FALLBACK", "1");
        set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        set("DISABLE_AUTOUPDATER", "1");
        set("DISABLE_TELEMETRY", "1");
        set("DISABLE_ERROR_REPORTING", "1");
        for (const char* other : {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR",
                                  "ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                  "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_HOME"})
            set(other, std::nullopt);
        // Codex: a provider of its own in its configuration, without retries,
        // update checks, analytics or the features that fetch from the web.
        set("FAKE_MODEL_SERVICE_KEY", model_key);
        write_file(home / ".codex" / "config.toml",
                   "model_provider = \"fake\"\n"
                   "model = \"fake-model\"\n"
                   "check_for_update_on_startup = false\n"
                   "[features]\n"
                   "plugins = false\n"
                   "remote_plugin = false\n"
                   "apps = false\n"
                   "plugin_sharing = false\n"
                   "tool_suggest = false\n"
                   "[analytics]\n"
                   "enabled = false\n"
                   "[feedback]\n"
                   "enabled = false\n"
                   "[model_providers.fake]\n"
                   "name = \"fake\"\n"
                   "base_url = \""
                       + url
                       + "/v1\"\n"
                         "env_key = \"FAKE_MODEL_SERVICE_KEY\"\n"
                         "wire_api = \"responses\"\n"
                         "request_max_retries = 0\n"
                         "stream_max_retries = 0\n");
        // Anything not sent to the service directly reaches the fake as a
        // proxy request, which it logs and refuses.
        for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
            set(proxy, url);
        set("NO_PROXY", "127.0.0.1,localhost");
        set("no_proxy", "127.0.0.1,localhost");
    }

    Result<generate::GenerateResult> generate(Engine engine, const std::string& task = "Add a notes list")
    {
        return generate::run_generate(m_app.app(), *engine::Agent::make(engine, std::nullopt), m_project.id, task,
                                      generate::Mode::Build, ios::Target::simulator(), m_options);
    }

    Result<std::vector<plan::PlanQuestion>> plan(Engine engine)
    {
        return plan::run_plan(m_app.app(), *engine::Agent::make(engine, std::nullopt), m_project.id, "A notes app",
                              m_options.agent);
    }

    std::optional<std::string> stored_session(Engine engine) const
    {
        return session::load(m_store, m_project.id, engine).value();
    }

    std::vector<std::string> retry_lines() const
    {
        std::vector<std::string> out;
        for (const auto& [event, payload] : m_app.events())
            if (payload.value("kind", "") == "log") {
                std::istringstream lines(payload.value("value", ""));
                for (std::string line; std::getline(lines, line);)
                    if (line.find("retrying in") != std::string::npos)
                        out.push_back(line);
            }
        return out;
    }

    // Every request reached the service's own endpoints with the right key.
    void expect_nothing_else_was_asked() const
    {
        for (const auto& request : m_service->requests()) {
            EXPECT_FALSE(request["api"].is_null()) << "a tool tried to reach " << request.dump();
            EXPECT_EQ(request.value("auth", ""), "ok") << request.dump();
        }
    }

    xcode_test::XcodeEnv m_xcode;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    TestApp m_app;
    project::Project m_project;
    project::ProjectStore m_store;
    stdfs::path m_workspace;
    std::unique_ptr<FakeModelService> m_service;
    generate::Options m_options;
    // The waits between attempts pass at once and are recorded.
    std::unique_ptr<clocks::ManualClock> m_clock;
    void restart_clock()
    {
        m_clock.reset();
        m_clock = std::make_unique<clocks::ManualClock>();
    }
    std::vector<std::chrono::milliseconds> waits() const
    {
        std::vector<std::chrono::milliseconds> out;
        for (auto d : m_clock->sleeps())
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return out;
    }
};

TEST_F(RealAgents, ClaudeWritesTheAppAndItsAnswerAndUsageAreRead)
{
    serve({writes(m_workspace / "TalloxApp" / "Notes.swift", "Added a notes list.")});
    auto answer = generate(Engine::ClaudeCode);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->agent_summary, "Added a notes list.");
    EXPECT_EQ(read_file(m_workspace / "TalloxApp" / "Notes.swift"), "written by the agent");
    // Two requests (the write, then the answer), each 10 input, 100 cache-read,
    // 20 cache-creation and 5 output tokens.
    ASSERT_TRUE(answer->usage);
    EXPECT_EQ(answer->usage->input_tokens, 260u);
    EXPECT_EQ(answer->usage->output_tokens, 10u);
    EXPECT_GT(answer->usage->total_cost_usd, 0);
    EXPECT_GT(answer->usage->num_turns, 0u);
    auto session = stored_session(Engine::ClaudeCode);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->empty());
    EXPECT_EQ(m_service->requests().size(), 2u);
    expect_nothing_else_was_asked();

    // The live log showed the write by its file name.
    bool shown = false;
    for (const auto& [event, payload] : m_app.events())
        shown = shown || payload.value("value", "").find("Writing Notes.swift") != std::string::npos;
    EXPECT_TRUE(shown);
}

TEST_F(RealAgents, CodexWritesTheAppInItsWorkspaceSandbox)
{
    serve({writes(m_workspace / "TalloxApp" / "Notes.swift", "Added a notes list.")});
    auto answer = generate(Engine::Codex);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->agent_summary, "Added a notes list.");
    EXPECT_EQ(read_file(m_workspace / "TalloxApp" / "Notes.swift"), "written by the agent");
    EXPECT_FALSE(answer->usage);
    expect_nothing_else_was_asked();
}

TEST_F(RealAgents, PlanningCannotWriteEvenWhenAskedTo)
{
    for (auto engine : {Engine::ClaudeCode, Engine::Codex}) {
        SCOPED_TRACE(engine::name(engine));
        serve({writes(m_workspace / "TalloxApp" / "ContentView.swift", questions)});
        auto before = snapshot(m_workspace);
        auto answer = plan(engine);
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(answer->size(), 1u);
        EXPECT_EQ((*answer)[0].question, "Who is it for?");
        EXPECT_EQ(snapshot(m_workspace), before);

        auto requests = m_service->requests();
        ASSERT_EQ(requests.size(), 2u); // the write, refused, then the answer
        EXPECT_FALSE(requests[1]["tool_result"].is_null());
        if (engine == Engine::ClaudeCode) {
            for (const char* tool : {"Write", "Edit", "MultiEdit", "NotebookEdit", "Bash"})
                EXPECT_EQ(std::count(requests[0]["tools"].begin(), requests[0]["tools"].end(), tool), 0) << tool;
        }
        expect_nothing_else_was_asked();
    }
}

TEST_F(RealAgents, PlanningThenGenerationContinueOneConversation)
{
    serve({model_says(questions), model_says("Built what we discussed.")});
    auto questions_asked = plan(Engine::ClaudeCode);
    ASSERT_TRUE(questions_asked) << questions_asked.error();
    auto planned = stored_session(Engine::ClaudeCode);
    ASSERT_TRUE(planned);

    auto answer = generate(Engine::ClaudeCode);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->agent_summary, "Built what we discussed.");
    auto requests = m_service->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The generation's request carries the planning exchange before it.
    EXPECT_GT(requests[1]["messages"].get<size_t>(), requests[0]["messages"].get<size_t>());
}

TEST_F(RealAgents, PlanningRecoversFromAConversationTheAgentNoLongerHas)
{
    serve({model_says(questions)});
    session::save(m_store, m_project.id, Engine::ClaudeCode, "5b1f2c7e-8a3d-4429-b6e1-529a7f3a2e18");
    auto answer = plan(Engine::ClaudeCode);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->size(), 1u);
    auto session = stored_session(Engine::ClaudeCode);
    ASSERT_TRUE(session);
    EXPECT_NE(*session, "5b1f2c7e-8a3d-4429-b6e1-529a7f3a2e18");
    // The stale resume ended before asking the service; it was not retried.
    EXPECT_EQ(m_service->requests().size(), 1u);
    EXPECT_TRUE(waits().empty());
}

// What the user sees of each service failure: set-up problems at once,
// overloaded or unreachable services after Tallox's retries.
TEST_F(RealAgents, ServiceFailures)
{
    struct Case {
        std::string name;
        Engine engine;
        json answers;
        std::string message_start; // empty: the run succeeds
        size_t turns;
    };
    const std::string claude_setup = "Claude Code isn't fully set up yet";
    const Case cases[] = {
        {"claude 401", Engine::ClaudeCode, {status(401)}, claude_setup, 1},
        {"claude 429 and 529, then an answer",
         Engine::ClaudeCode,
         {status(429), status(529), model_says(questions)},
         "",
         3},
        {"claude dropped connection, then an answer", Engine::ClaudeCode, {drops(), model_says(questions)}, "", 2},
        {"claude 500 three times",
         Engine::ClaudeCode,
         {status(500)},
         "Claude Code failed: API Error: 500 Internal server error",
         3},
        {"codex 401", Engine::Codex, {status(401)}, "Codex isn't fully set up yet", 1},
        {"codex 429, then an answer", Engine::Codex, {status(429), model_says(questions)}, "", 2},
        {"codex dropped connection, then an answer", Engine::Codex, {drops(), model_says(questions)}, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_clock();
        serve(c.answers);
        auto answer = plan(c.engine);
        if (c.message_start.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->size(), 1u);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_TRUE(answer.error().starts_with(c.message_start)) << answer.error();
            EXPECT_EQ(answer.error().find("{\""), std::string::npos) << answer.error();
        }
        EXPECT_EQ(m_service->turns(), c.turns);
        std::vector<std::chrono::milliseconds> expected;
        for (size_t i = 1; i < c.turns; ++i)
            expected.push_back(engine::retry_wait(static_cast<int>(i)));
        EXPECT_EQ(waits(), expected);
        expect_nothing_else_was_asked();
    }
    auto lines = retry_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Claude Code is temporarily unavailable — retrying in 6s (3/3)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Codex is temporarily unavailable — retrying in 3s (2/3)"),
              lines.end());
}

TEST_F(RealAgents, SetUpFailureNamesTheDetailsOnce)
{
    serve({status(401)});
    auto answer = plan(Engine::ClaudeCode);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Claude Code isn't fully set up yet — it's missing some "
              "configuration (sign-in / API key, or folder "
              "trust). Finish the setup by following its docs, then try again:\n"
              "https://docs.anthropic.com/en/docs/claude-code/setup\n\nDetails: "
              "Invalid API key · Fix external API key");
    EXPECT_TRUE(waits().empty());
}

} // namespace
