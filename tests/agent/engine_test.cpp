#include "agent/engine.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace engine;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

using Args = std::vector<std::string>;

const std::string prompt = "Make a \"habit\" tracker\nwith 'streaks' \\ and more";

struct CommandCase {
    Engine engine;
    Access access;
    std::optional<std::string> model;
    std::optional<std::string> resume;
    std::string program;
    Args args;
};

TEST(AgentCommand, ArgumentListsForEveryEngineModeModelAndResume)
{
    const std::optional<std::string> none;
    const std::optional<std::string> model = "m-1";
    const std::optional<std::string> resume = "sess-9";
    const auto W = Access::Write;
    const auto R = Access::ReadOnly;
    const Args claude_head = {"-p",          prompt,          "--output-format",
                              "stream-json", "--verbose",     "--permission-mode",
                              "acceptEdits", "--allowedTools"};
    auto claude = [&](const char* tools, Args tail) {
        Args a = claude_head;
        a.push_back(tools);
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    const CommandCase cases[] = {
        {Engine::ClaudeCode, W, none, none, "claude", claude("Read,Edit,Write,Bash", {})},
        {Engine::ClaudeCode, W, model, none, "claude", claude("Read,Edit,Write,Bash", {"--model", "m-1"})},
        {Engine::ClaudeCode, W, none, resume, "claude", claude("Read,Edit,Write,Bash", {"--resume", "sess-9"})},
        {Engine::ClaudeCode, W, model, resume, "claude",
         claude("Read,Edit,Write,Bash", {"--model", "m-1", "--resume", "sess-9"})},
        // Read-only keeps acceptEdits and Read, and takes the writing tools away.
        {Engine::ClaudeCode, R, none, none, "claude",
         claude("Read", {"--disallowedTools", "Edit,Write,MultiEdit,NotebookEdit,Bash"})},
        {Engine::ClaudeCode, R, model, resume, "claude",
         claude(
             "Read",
             {"--disallowedTools", "Edit,Write,MultiEdit,NotebookEdit,Bash", "--model", "m-1", "--resume", "sess-9"})},
        {Engine::Codex,
         W,
         none,
         none,
         "codex",
         {"exec", "--skip-git-repo-check", "--sandbox", "workspace-write", prompt}},
        {Engine::Codex,
         W,
         model,
         none,
         "codex",
         {"exec", "--skip-git-repo-check", "--sandbox", "workspace-write", "--model", "m-1", prompt}},
        {Engine::Codex, R, none, none, "codex", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", prompt}},
        // A Codex run never continues a conversation.
        {Engine::Codex,
         R,
         model,
         resume,
         "codex",
         {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "--model", "m-1", prompt}},
        {Engine::Grok,
         W,
         none,
         none,
         "grok",
         {"-p", prompt, "--output-format", "streaming-json", "--permission-mode", "bypassPermissions"}},
        {Engine::Grok,
         W,
         model,
         resume,
         "grok",
         {"-p", prompt, "--output-format", "streaming-json", "--permission-mode", "bypassPermissions", "--model", "m-1",
          "--resume", "sess-9"}},
        {Engine::Grok,
         R,
         none,
         resume,
         "grok",
         {"-p", prompt, "--output-format", "streaming-json", "--permission-mode", "plan", "--resume", "sess-9"}},
        {Engine::Grok,
         R,
         model,
         none,
         "grok",
         {"-p", prompt, "--output-format", "streaming-json", "--permission-mode", "plan", "--model", "m-1"}},
    };
    for (const auto& c : cases) {
        auto line = command::build_command(c.engine, c.model, prompt, c.resume, c.access);
        SCOPED_TRACE(std::string(name(c.engine)) + (c.access == W ? " write" : " read-only"));
        EXPECT_EQ(line.program, c.program);
        EXPECT_EQ(line.args, c.args);
    }
    EXPECT_EQ(command::build_command(Engine::ClaudeCode, model, prompt, resume, W).args.size(), 13u);
}

TEST(AgentModel, TrimmedBlankIsNoneAndOptionLikeOrControlIsRefused)
{
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> model; // when accepted
        bool accepted;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {"", std::nullopt, true},
        {"  \t ", std::nullopt, true},
        {"  opus 4  ", "opus 4", true},
        {"gpt-5", "gpt-5", true},
        {"-x", {}, false},
        {"  --dangerously-skip-permissions", {}, false},
        {"model\nname", {}, false},
        {"model\x1b[0m", {}, false},
        {"model\x7f", {}, false},
        {"model\xc2\x85x", {}, false}, // U+0085, a C1 control inside
    };
    for (const auto& c : cases) {
        auto agent = Agent::make(Engine::Codex, c.given);
        SCOPED_TRACE(c.given.value_or("<none>"));
        ASSERT_EQ(agent.has_value(), c.accepted);
        if (c.accepted)
            EXPECT_EQ(agent->model, c.model);
        else
            EXPECT_EQ(agent.error(),
                      "The model name can't start with \"-\" or "
                      "contain control characters.");
    }
}

TEST(AgentEngine, NamesAndUnknownVariant)
{
    std::vector<std::string> names;
    for (auto e : all_engines)
        names.emplace_back(name(e));
    EXPECT_EQ(names, (Args{"claude-code", "codex", "grok"}));
    EXPECT_EQ(display_name(Engine::ClaudeCode), "Claude Code");
    EXPECT_EQ(from_name("grok"), Engine::Grok);
    EXPECT_EQ(from_name("gemini").error(),
              "unknown variant `gemini`, expected one of `claude-code`, `codex`, "
              "`grok`");
}

TEST(AgentFilter, ClaudeActivitySummary)
{
    auto assistant = [](json content) {
        return json{{"type", "assistant"}, {"message", {{"content", content}}}}.dump();
    };
    auto tool = [](json name, json input) {
        json block = {{"type", "tool_use"}};
        if (!name.is_null())
            block["name"] = name;
        if (!input.is_null())
            block["input"] = input;
        return block;
    };
    json file = {{"file_path", "/w/App/ContentView.swift"}};
    struct Case {
        std::string line;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {assistant({tool("Write", file)}), "Writing ContentView.swift"},
        {assistant({tool("Edit", file)}), "Editing ContentView.swift"},
        {assistant({tool("Read", file)}), "Reading ContentView.swift"},
        {assistant({tool("MultiEdit", file)}), "MultiEdit ContentView.swift"},
        {assistant({tool("write", file)}), "write ContentView.swift"},
        {assistant({tool("Bash", {{"command", "ls /secret/place"}})}), "Using Bash"},
        {assistant({tool("Grep", {{"path", "/w/App"}})}), "Using Grep"},
        {assistant({tool(nullptr, nullptr)}), "Using a tool"},
        {assistant({tool(7, file)}), "a tool ContentView.swift"},
        {assistant({tool("Write", {{"file_path", "/w/App/"}})}), "Using Write"},
        {assistant({tool("Read", {{"file_path", "Notes.md"}})}), "Reading Notes.md"},
        {assistant({{{"type", "text"}, {"text", "  Done  "}}, tool("Read", {{"file_path", "a/b/c.swift"}})}),
         "Done\nReading c.swift"},
        {assistant({{{"type", "text"}, {"text", "two\nlines"}}}), "two\nlines"},
        {assistant({{{"type", "thinking"}, {"thinking", "hmm"}}, {{"text", "no type"}}}), std::nullopt},
        {assistant({{{"type", "text"}, {"text", "   "}}}), std::nullopt},
        {assistant({{{"type", "text"}, {"text", 5}}}), std::nullopt},
        {json{{"type", "result"}, {"result", "Done"}}.dump(), std::nullopt},
        {json{{"type", "assistant"}, {"message", {{"content", "text"}}}}.dump(), std::nullopt},
        {"not json at all", std::nullopt},
        {"   " + assistant({tool("Write", file)}) + "\r", "Writing ContentView.swift"},
    };
    auto filter = output_filter(Engine::ClaudeCode);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(filter(c.line), c.shown);
    }
}

TEST(AgentFilter, CodexPassesLinesAndGrokShowsNothing)
{
    const std::string line = R"({"type":"text","data":"hi"})";
    EXPECT_EQ(output_filter(Engine::Codex)(line), line);
    EXPECT_EQ(output_filter(Engine::Codex)("  plain  "), "  plain  ");
    EXPECT_EQ(output_filter(Engine::Grok)(line), std::nullopt);
    EXPECT_EQ(output_filter(Engine::Grok)("plain"), std::nullopt);
}

TEST(AgentFailure, SetUpAndTransientMarkers)
{
    struct Case {
        std::string text;
        bool setup;
        bool transient;
    };
    const Case cases[] = {
        {"Invalid API key · Please run /login", true, false},
        {"Error: LOGIN required", true, false},
        {"You are Not Logged In", true, false},
        {"folder is not trusted", true, false},
        {"missing credentials", true, false},
        {"ERROR 401 Unauthorized", true, false},
        {"API Error: 529 {\"type\":\"overloaded_error\"}", false, true},
        {"Rate limit reached", false, true},
        {"error at line 429 of ContentView.swift", false, true},
        {"API Error: Request rejected (429) · slow down", false, true},
        {"HTTP 529", false, true},
        // Status codes count only as whole numbers, never inside an id.
        {"No conversation found with session ID: "
         "5b1f2c7e-8a3d-4429-b6e1-529a7f3a2e18",
         false, false},
        {"request a429f-1529b failed", false, false},
        {"took 14290 ms", false, false},
        {"stream error: ECONNRESET", false, true},
        {"getaddrinfo EAI_AGAIN api.example.com", false, true},
        {"TypeError: fetch failed", false, true},
        {"Request timed out.", false, true},
        {"the model does not exist", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_setup_failure(c.text), c.setup);
        EXPECT_EQ(retry::is_transient_failure(c.text), c.transient);
    }
}

TEST(AgentUsage, SumsFieldByFieldAndAbsentChangesNothing)
{
    Usage a{130, 5, 0.5, 2};
    Usage b{10, 1, 0.25, 1};
    std::optional<Usage> sum;
    add_usage(sum, std::nullopt);
    EXPECT_FALSE(sum);
    add_usage(sum, a);
    EXPECT_EQ(sum, a);
    add_usage(sum, std::nullopt);
    add_usage(sum, b);
    EXPECT_EQ(sum, (Usage{140, 6, 0.75, 3}));
    EXPECT_EQ(to_json(a).dump(), R"({"input_tokens":130,"output_tokens":5,"total_cost_usd":0.5,"num_turns":2})");
}

// Only the named programs are on PATH (beside `which` itself).
class InstalledEngines : public ::testing::Test {
protected:
    void install(std::initializer_list<const char*> programs, bool which_hangs = false)
    {
        auto bin = m_dir.path() / "bin";
        std::filesystem::create_directories(bin);
        for (auto program : programs)
            std::filesystem::create_symlink(testing_support::fakes_bin_dir() / "fake_agent", bin / program);
        if (which_hangs)
            testing_support::write_file(bin / "which", "#!/bin/sh\necho \"$1\" >> \"$0.asked\"\nexec /bin/sleep 60\n",
                                        0755);
        else
            std::filesystem::create_symlink("/usr/bin/which", bin / "which");
        m_path.emplace("PATH", bin.string());
    }
    std::string asked() const { return testing_support::read_file(m_dir.path() / "bin" / "which.asked"); }
    TempDir m_dir;
    std::optional<ScopedEnv> m_path;
};

TEST_F(InstalledEngines, ListsTheInstalledInEngineOrder)
{
    install({"grok", "claude"});
    EXPECT_EQ(list_engines(), json({"claude-code", "grok"}));
    EXPECT_EQ(is_installed(Engine::Grok), true);
    EXPECT_EQ(is_installed(Engine::Codex), false);
}

TEST_F(InstalledEngines, NoneInstalledIsAnEmptyList)
{
    install({});
    EXPECT_EQ(list_engines(), json::array());
}

TEST_F(InstalledEngines, WithoutWhichNothingIsInstalled)
{
    ScopedEnv path("PATH", (m_dir.path() / "nowhere").string());
    EXPECT_EQ(list_engines(), json::array());
}

TEST_F(InstalledEngines, AWhichThatDoesNotAnswerIsSaidAfterOneLimitNeverAnEmptyList)
{
    install({"claude", "codex", "grok"}, true);
    // Far past the limit, yet it ends by itself.
    ScopedEnv limit(process::limit_override_env, "300");
    auto listed = list_engines();
    ASSERT_FALSE(listed) << listed->dump();
    EXPECT_EQ(listed.error(),
              "Couldn't check which tools are installed: `which` ran past its time limit and was stopped");
    // The first lookup that did not answer ends the listing.
    EXPECT_EQ(asked(), "claude\n");
}

} // namespace
