/*
 * Tests for the tool check behind "system_check". `FakePath` sets PATH to a temporary folder
 * holding a chosen `which` and stub programs that mark when they run. Rows come back in a fixed
 * order: Xcode, AI agent, Claude Code, Codex CLI, Grok CLI, Supabase CLI. Only Xcode and the agent
 * row are required. Tools are found through `which` alone, never by running them. A `which` that
 * hangs fails the whole check after one time limit.
 */
#include "command_call.h"
#include "core/requirements.h"
#include "platform/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// A PATH holding only `which` and the named programs, each a script that
// leaves a mark when it is run.
class FakePath {
public:
    enum class Which { Answers, Hangs };
    // `m_bin` is declared before `m_path`, so the folder exists before PATH is set to it. On
    // destruction PATH is restored first, then the folder is removed.
    explicit FakePath(std::initializer_list<const char*> programs, Which which = Which::Answers)
        : m_path("PATH", m_bin.path().string())
    {
        // "Answers" links the system `which`; "Hangs" writes a script that records its argument,
        // then sleeps.
        if (which == Which::Answers)
            stdfs::create_symlink("/usr/bin/which", m_bin / "which");
        else // far past any limit, yet it ends by itself
            write_file(m_bin / "which", "#!/bin/sh\necho \"$1\" >> \"$0.asked\"\nexec /bin/sleep 60\n", 0755);
        // Each stub exits 1 and leaves "<name>.ran" beside itself if run, so `ran` can detect any
        // call.
        for (const char* p : programs)
            write_file(m_bin / p, "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n", 0755);
    }
    bool ran(const char* program) const { return stdfs::exists(m_bin / (std::string(program) + ".ran")); }
    // What the hanging `which` was asked, a line each.
    std::string asked() const { return read_file(m_bin / "which.asked"); }

private:
    TempDir m_bin;
    ScopedEnv m_path;
};

json row(const char* name, bool ok, bool required, const char* detail)
{
    // Keys in this order match the record's own serialisation; see `RowKeysKeepTheirOrder`.
    return {{"name", name}, {"ok", ok}, {"required", required}, {"detail", detail}};
}

} // namespace

TEST(Requirements, OnlyCodexInstalled)
{
    FakePath path{"codex"};
    TestApp t;
    auto answer = call(t.app(), "system_check");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer,
              json::array({
                  row("Xcode", false, true,
                      "Install Xcode from the App Store, then run `xcodebuild "
                      "-runFirstLaunch` once."),
                  row("AI agent", true, true, "Ready — at least one agent is installed."),
                  row("Claude Code", false, false, "Optional — install + sign in to build with Claude."),
                  row("Codex CLI", true, false, "Installed."),
                  row("Grok CLI", false, false, "Optional — install + sign in to build with Grok."),
                  row("Supabase CLI", false, false,
                      "Optional — needed to connect a Supabase database to a "
                      "generated app."),
              }));
}

TEST(Requirements, NoAgentInstalled)
{
    FakePath path{"xcodebuild", "supabase"};
    auto checked = requirements::check();
    ASSERT_TRUE(checked) << checked.error();
    auto& rows = *checked;
    ASSERT_EQ(rows.size(), 6u);
    // The agent row fails when none of claude, codex or grok is found. The detail explains how to
    // install one.
    EXPECT_EQ(json(requirements::to_json(rows[1])),
              row("AI agent", false, true,
                  "Install Claude Code, Codex, or the Grok CLI (and sign in) — "
                  "tallox uses it to write your app."));
    EXPECT_TRUE(rows[0].ok);
    EXPECT_EQ(rows[0].detail, "Installed.");
    EXPECT_TRUE(rows[5].ok);
}

TEST(Requirements, EveryToolInstalledAndNoneIsRun)
{
    FakePath path{"claude", "codex", "grok", "xcodebuild", "supabase"};
    auto checked = requirements::check();
    ASSERT_TRUE(checked) << checked.error();
    for (const auto& r : *checked)
        EXPECT_TRUE(r.ok) << r.name;
    // No ".ran" mark means each tool was only looked up, never run.
    for (const char* p : {"claude", "codex", "grok", "xcodebuild", "supabase"})
        EXPECT_FALSE(path.ran(p)) << p;
}

TEST(Requirements, WithoutWhichNothingIsFound)
{
    // This PATH holds claude but no `which`, so every lookup answers false, even for the file that
    // is there.
    TempDir bin;
    write_file(bin / "claude", "#!/bin/sh\n", 0755);
    ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(requirements::on_path("claude"), false);
    auto checked = requirements::check();
    ASSERT_TRUE(checked) << checked.error();
    for (const auto& r : *checked)
        EXPECT_FALSE(r.ok) << r.name;
}

TEST(Requirements, AWhichThatDoesNotAnswerIsSaidAfterOneLimitNotAllMissing)
{
    FakePath path({"claude", "codex", "grok", "xcodebuild", "supabase"}, FakePath::Which::Hangs);
    // The per-process time limit is set through the process override variable, so the hanging
    // `which` is stopped quickly.
    ScopedEnv limit(process::limit_override_env, "300");
    TestApp t;
    auto answer = call(t.app(), "system_check");
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(),
              "Couldn't check which tools are installed: `which` ran past its time limit and was stopped");
    // The check gave up at the first lookup that did not answer, rather than
    // waiting one limit a tool.
    EXPECT_EQ(path.asked(), "claude\n");
}

TEST(Requirements, RowKeysKeepTheirOrder)
{
    // The row reports "missing" when `ok` is false, and `Need::Required` sets "required" to true.
    auto r = requirements::req("N", false, requirements::Need::Required, "found", "missing");
    EXPECT_EQ(requirements::to_json(r).dump(), R"({"name":"N","ok":false,"required":true,"detail":"missing"})");
}
