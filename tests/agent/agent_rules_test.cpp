/*
 * Tests agent_rules, which copies the fixed text agent::texts::rules into every name in
 * agent_rules::file_names at the workspace root, and whose cleanup deletes those names again.
 * ensure returns a result that converts to false and carries the system error text, and it stops
 * at its first failed write. Links at those names are replaced or unlinked, never followed.
 */
#include "agent/agent_rules.h"

#include "agent/agent_texts.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using testing_support::TempDir;
namespace stdfs = std::filesystem;

namespace {

TEST(AgentRules, TextIsTheFixedRules)
{
    const auto& text = agent::texts::rules;
    // The byte count and line-feed count pin the exact text, so any edit to the rules must update
    // both numbers.
    EXPECT_EQ(text.size(), 5547u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 62);
    EXPECT_TRUE(text.starts_with("# Agent Rules — building an iOS app inside tallox\n\n"));
    EXPECT_TRUE(text.ends_with("avoid unnecessary third-party dependencies (a "
                               "smaller attack surface).\n"));
    EXPECT_NE(text.find("read them from the provided `Env.swift`"), std::string_view::npos);
}

TEST(AgentRules, EnsureWritesBothFilesAndCleanupRemovesThem)
{
    TempDir ws;
    // A file already at one of the names is overwritten, not merged or kept.
    testing_support::write_file(ws / "CLAUDE.md", "the user's own notes, replaced for the run");
    ASSERT_TRUE(agent_rules::ensure(ws.path()));
    for (auto name : agent_rules::file_names)
        EXPECT_EQ(testing_support::read_file(ws / std::string(name)), agent::texts::rules);
    // Only the workspace root gets the files; subfolders are left alone.
    EXPECT_FALSE(stdfs::exists(ws / "TalloxApp" / "CLAUDE.md"));

    agent_rules::cleanup(ws.path());
    for (auto name : agent_rules::file_names)
        EXPECT_FALSE(stdfs::exists(ws / std::string(name)));
    // A second cleanup with no files present must complete without error.
    agent_rules::cleanup(ws.path()); // nothing there: still fine
}

TEST(AgentRules, SymbolicLinkIsReplacedNotWrittenThrough)
{
    TempDir ws;
    TempDir outside;
    testing_support::write_file(outside / "precious.txt", "keep me");
    stdfs::create_symlink(outside / "precious.txt", ws / "AGENTS.md");
    ASSERT_TRUE(agent_rules::ensure(ws.path()));
    EXPECT_FALSE(stdfs::is_symlink(ws / "AGENTS.md"));
    EXPECT_EQ(testing_support::read_file(ws / "AGENTS.md"), agent::texts::rules);
    EXPECT_EQ(testing_support::read_file(outside / "precious.txt"), "keep me");

    // Cleanup removes a link the agent made, never what it points to.
    stdfs::remove(ws / "CLAUDE.md");
    stdfs::create_symlink(outside / "precious.txt", ws / "CLAUDE.md");
    agent_rules::cleanup(ws.path());
    // symlink_status sees the link itself, so this checks that the link is gone whatever its
    // target.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(ws / "CLAUDE.md")));
    EXPECT_EQ(testing_support::read_file(outside / "precious.txt"), "keep me");
}

TEST(AgentRules, FirstWriteErrorStopsAndIsReported)
{
    TempDir dir;
    auto missing = dir / "no-workspace";
    auto written = agent_rules::ensure(missing);
    ASSERT_FALSE(written);
    // The error is the system message for a missing path, passed through unchanged.
    EXPECT_EQ(written.error(), "No such file or directory");

    // CLAUDE.md cannot be replaced (a folder holds its name): AGENTS.md is not
    // written.
    stdfs::create_directories(dir / "ws" / "CLAUDE.md" / "inside");
    ASSERT_FALSE(agent_rules::ensure(dir / "ws"));
    EXPECT_FALSE(stdfs::exists(dir / "ws" / "AGENTS.md"));
}

} // namespace
