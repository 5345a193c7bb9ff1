/*
 * Tests the load_chat and save_chat commands, called by name through call() on a TestApp, which
 * store a project's chat at data_dir/projects/<id>/chat.json. save_chat accepts any JSON value,
 * writes it compact with sorted keys, and answers null. load_chat reads back only an array or
 * null, treats a missing file as an empty list, and fails with a message naming the file for
 * anything else. The last test sends many saves at once and expects one whole value and only the
 * lock file beside it.
 */
#include "agent/chat.h"

#include "command_call.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

struct Chat : ::testing::Test {
    TestApp t;
    // The path where the commands are expected to keep project p1's chat.
    std::filesystem::path file() { return t.data_dir() / "projects" / "p1" / "chat.json"; }
    Result<json> load() { return call(t.app(), "load_chat", {{"projectId", "p1"}}); }
    Result<json> save(const json& messages)
    {
        return call(t.app(), "save_chat", {{"projectId", "p1"}, {"messages", messages}});
    }
};

} // namespace

TEST_F(Chat, NeverSavedLoadsAsEmptyList)
{
    auto got = load();
    ASSERT_TRUE(got) << got.error();
    // A missing file is not an error; it loads as an empty list.
    EXPECT_EQ(*got, json::array());
}

// Any value is stored; a list (or null, which holds no messages) is read
// back as stored, anything else is a failure naming the file, never a chat
// shown empty and saved over.
TEST_F(Chat, AnyValueIsStoredCompactWithSortedKeysAndAListReadBack)
{
    struct Case {
        json value;
        bool read_back;
    };
    // The object, string and number rows are stored but not read back; null and arrays are read
    // back.
    const Case cases[] = {
        {json::parse(
             R"([{"role":"user","text":"Make a timer","images":[]},{"role":"assistant","text":"Done — ✓","usage":{"b":1,"a":2.5}}])"),
         true},
        {nullptr, true},
        {json::parse(R"({"b":1,"a":[null,true,"x\ny"]})"), false},
        {json("just text"), false},
        {json(42), false},
        {json::array(), true},
    };
    for (const auto& c : cases) {
        auto saved = save(c.value);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, nullptr);
        // sorted_keys gives the expected text, so nested keys such as "usage" are sorted too.
        EXPECT_EQ(read_file(file()), sorted_keys(c.value).dump()) << "compact, keys ascending, no line feed";
        auto got = load();
        if (!c.read_back) {
            ASSERT_FALSE(got) << c.value;
            // Only the prefix is fixed, so the type wording after it may vary.
            EXPECT_TRUE(got.error().starts_with("Couldn't read " + file().filename().string() + ": invalid type: "))
                << got.error();
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, sorted_keys(c.value)) << "read back as stored";
    }
    // The loop's last row saved an empty array, leaving exactly "[]" in the file.
    EXPECT_EQ(read_file(file()), "[]");
    // Keys given as "b","a" are written as "a","b".
    ASSERT_TRUE(save(json::parse(R"({"b":1,"a":2})")));
    EXPECT_EQ(read_file(file()), R"({"a":2,"b":1})");
}

TEST_F(Chat, SaveCreatesTheProjectFolder)
{
    ASSERT_FALSE(std::filesystem::exists(file().parent_path()));
    ASSERT_TRUE(save(json::array({json{{"text", "hi"}}})));
    EXPECT_EQ(read_file(file()), R"([{"text":"hi"}])");
}

TEST_F(Chat, ADamagedOrUnreadableFileIsAFailureNamingIt)
{
    write_file(file(), "[{\"text\":");
    auto got = load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Couldn't read chat.json: damaged (not valid JSON). It was left as it is.");

    std::filesystem::remove(file());
    // A folder at the file's name makes the read fail with the system message for a directory,
    // naming only the file.
    std::filesystem::create_directory(file()); // cannot be read as a file
    got = load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Couldn't read " + file().filename().string() + ": Is a directory. It was left as it is.");
}

TEST_F(Chat, BadProjectIdTouchesNothing)
{
    // A project id containing ".." is refused with bad_id before any folder is created or read.
    EXPECT_EQ(call(t.app(), "load_chat", {{"projectId", "../x"}}).error(), bad_id);
    EXPECT_EQ(call(t.app(), "save_chat", {{"projectId", "../x"}, {"messages", json::array()}}).error(), bad_id);
    EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "x"));
}

TEST_F(Chat, SavesSentAtOnceLeaveOneWholeChat)
{
    std::vector<std::pair<std::string, json>> calls;
    // Each save carries a one-element list with a distinct n from 0 to 19.
    for (int i = 0; i < 20; ++i)
        calls.push_back({"save_chat", {{"projectId", "p1"}, {"messages", json::array({{{"n", i}}})}}});
    for (auto& answer : call_at_once(t.app(), calls))
        ASSERT_TRUE(answer) << answer.error();
    auto stored = load();
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    // The stored chat is one of the sent lists, whole and not mixed; n only needs to be one of
    // those sent.
    EXPECT_LT((*stored)[0]["n"].get<int>(), 20);
    // No temporary file left; the lock file beside the chat stays.
    for (auto& e : std::filesystem::directory_iterator(file().parent_path()))
        EXPECT_TRUE(e.path().filename() == "chat.json" || e.path().filename() == ".chat.json.lock") << e.path();
}
