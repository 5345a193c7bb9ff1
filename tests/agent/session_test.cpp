/*
 * Tests the per-project session store. save, load, clear and read keep a single JSON object in
 * agent-sessions.json under the project's folder, mapping engine names to session ids. The tests
 * check that output is compact, that saving one engine keeps the others, and that a damaged file
 * makes read and load fail and is never rewritten. They also check that an id without a folder, or
 * one that leaves the root, writes nothing, and that concurrent saves lose no engine's last id.
 */
#include "agent/session.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

using engine::Engine;
using testing_support::TempDir;

namespace {

class Sessions : public ::testing::Test {
protected:
    Sessions()
    {
        // Only the project folder is created here; the sessions file first appears on save.
        m_store.root = m_dir.path() / "projects";
        std::filesystem::create_directories(m_store.root / m_id);
    }
    std::filesystem::path file() const { return m_store.root / m_id / "agent-sessions.json"; }
    std::string contents() const { return testing_support::read_file(file()); }

    TempDir m_dir;
    project::ProjectStore m_store;
    std::string m_id = "notes-1700000000000";
};

TEST_F(Sessions, SaveCreatesTheFileAndKeepsOtherEngines)
{
    EXPECT_EQ(session::load(m_store, m_id, Engine::ClaudeCode), std::nullopt);
    session::save(m_store, m_id, Engine::ClaudeCode, "c-1");
    EXPECT_EQ(contents(), R"({"claude-code":"c-1"})");
    session::save(m_store, m_id, Engine::Grok, "g-1");
    session::save(m_store, m_id, Engine::ClaudeCode, "c-2");
    EXPECT_EQ(json::parse(contents()), json({{"claude-code", "c-2"}, {"grok", "g-1"}}));
    // No space anywhere shows the file is written compact.
    EXPECT_EQ(contents().find(' '), std::string::npos);
    EXPECT_EQ(session::load(m_store, m_id, Engine::ClaudeCode), "c-2");
    EXPECT_EQ(session::load(m_store, m_id, Engine::Grok), "g-1");
    EXPECT_EQ(session::load(m_store, m_id, Engine::Codex), std::nullopt);
}

TEST_F(Sessions, SaveWithoutIdAndClearOfAMissingEntryWriteNothing)
{
    session::save(m_store, m_id, Engine::Codex, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file()));
    // A spaced, hand-written file makes any rewrite visible: the nullopt save and the clear of an
    // absent key must leave it byte for byte unchanged.
    testing_support::write_file(file(), R"({ "claude-code" : "c-1" })");
    session::save(m_store, m_id, Engine::Codex, std::nullopt);
    session::clear(m_store, m_id, Engine::Grok);
    EXPECT_EQ(contents(), R"({ "claude-code" : "c-1" })");
}

TEST_F(Sessions, ClearRemovesTheEntryAndAnEmptyMapIsAnEmptyObject)
{
    session::save(m_store, m_id, Engine::Grok, "g-1");
    session::save(m_store, m_id, Engine::ClaudeCode, "c-1");
    session::clear(m_store, m_id, Engine::Grok);
    EXPECT_EQ(contents(), R"({"claude-code":"c-1"})");
    session::clear(m_store, m_id, Engine::ClaudeCode);
    EXPECT_EQ(contents(), "{}");
}

TEST_F(Sessions, DamagedFileFailsAndIsLeftAsItIs)
{
    for (const char* damaged :
         {"{not json", "42", R"(["claude-code"])", R"({"claude-code":7})", R"({"grok":"g","codex":null})"}) {
        SCOPED_TRACE(damaged);
        testing_support::write_file(file(), damaged);
        auto read = session::read(m_store, m_id);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with("Couldn't read " + file().filename().string())) << read.error();
        // A run never starts over a conversation it could not see.
        auto loaded = session::load(m_store, m_id, Engine::Grok);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), read.error());
        // Save and clear after a failed read must both leave the damaged text as it was.
        session::save(m_store, m_id, Engine::Codex, "x-1");
        session::clear(m_store, m_id, Engine::Grok);
        EXPECT_EQ(contents(), damaged);
    }
}

TEST_F(Sessions, MissingProjectFolderOrBadIdIsIgnored)
{
    session::save(m_store, "gone-1", Engine::ClaudeCode, "c-1");
    EXPECT_FALSE(std::filesystem::exists(m_store.root / "gone-1"));
    // An id containing .. must not let save write beside the root, and reading it fails.
    session::save(m_store, "../escape", Engine::ClaudeCode, "c-1");
    EXPECT_FALSE(std::filesystem::exists(m_store.root.parent_path() / "escape"));
    EXPECT_FALSE(session::read(m_store, "../escape"));
}

} // namespace

TEST_F(Sessions, RunsOfEveryEngineEndingAtOnceAllKeepTheirSession)
{
    const Engine engines[] = {Engine::ClaudeCode, Engine::Codex, Engine::Grok};
    std::vector<std::thread> threads;
    for (auto e : engines)
        threads.emplace_back([&, e] {
            for (int i = 0; i < 30; ++i)
                session::save(m_store, m_id, e, std::string(engine::name(e)) + "-" + std::to_string(i));
        });
    for (auto& t : threads)
        t.join();
    for (auto e : engines)
        EXPECT_EQ(session::load(m_store, m_id, e), std::string(engine::name(e)) + "-29");
}
