#include "agent/env.h"

#include "command_call.h"
#include "core/project.h"
#include "core/router.h"
#include "keychain_faults.h"
#include "test_support.h"

#include "platform/clocks.h"
#include "platform/fd.h"
#include "platform/file_lock.h"
#include "platform/keychain.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

Result<json> call(app::App& app, const std::string& name, json args = json::object())
{
    static const router::Router router(testing_support::suite_commands());
    std::promise<Result<json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(router.dispatch(app, name, std::move(args), [&](Result<json> r) { answer.set_value(std::move(r)); }));
    return future.get();
}

// Reads a Swift source's string literals back: every escape must be one
// Swift knows, and no control character may stand in a literal raw (a line
// feed would end it and break the build).
std::optional<std::vector<std::string>> swift_literals(const std::string& source)
{
    std::vector<std::string> out;
    size_t i = 0;
    while ((i = source.find('"', i)) != std::string::npos) {
        std::string value;
        for (++i;; ++i) {
            if (i >= source.size())
                return std::nullopt;
            unsigned char c = source[i];
            if (c == '"')
                break;
            if (c < 0x20 || c == 0x7F)
                return std::nullopt;
            if (c != '\\') {
                value += char(c);
                continue;
            }
            char e = source[++i];
            switch (e) {
            case '\\':
                value += '\\';
                break;
            case '"':
                value += '"';
                break;
            case '\'':
                value += '\'';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case '0':
                value += '\0';
                break;
            case 'u': {
                auto close = source.find('}', i);
                if (source[i + 1] != '{' || close == std::string::npos || close - i - 2 < 1 || close - i - 2 > 8)
                    return std::nullopt;
                auto code = std::stoul(source.substr(i + 2, close - i - 2), nullptr, 16);
                if (code < 0x80) {
                    value += char(code);
                } else if (code < 0x800) {
                    value += char(0xC0 | (code >> 6));
                    value += char(0x80 | (code & 0x3F));
                } else {
                    return std::nullopt; // not needed by these tests
                }
                i = close;
                break;
            }
            default:
                return std::nullopt;
            }
        }
        out.push_back(value);
        ++i;
    }
    return out;
}

// The keychain's time limit in tests where a run past it is followed by a
// read of what the keychain then holds: short, as a hung run takes it whole,
// but roomy for the read on a loaded machine.
constexpr const char* asking_limit_ms = "1000";

// The `security` stand-in on PATH with a private keychain, and a project.
class EnvValues : public ::testing::Test {
protected:
    EnvValues()
        : m_path("PATH", testing_support::standins_dir().string() + ":" + std::getenv("PATH")),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_keys.path() / "keychain").string())
    {
        m_dir = project::store(m_app.app())->project_dir(m_id).value();
        std::filesystem::create_directories(m_dir / "workspace" / "TalloxApp");
    }

    std::string env_json() const { return testing_support::read_file(m_dir / "env.json"); }
    json vars() { return call(m_app.app(), "get_env", {{"projectId", m_id}}).value(); }

    TestApp m_app;
    TempDir m_keys;
    ScopedEnv m_path;
    ScopedEnv m_keychain;
    std::string m_id = "weather-1700000000000";
    std::filesystem::path m_dir;
};

TEST_F(EnvValues, ValuesRoundTripThroughTheKeychain)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SUPABASE_URL", "https://abc.example.co"},
        {"QUOTED \"key\"", "say \"hi\" \\ back\\slash"},
        {"multi", "line one\nline two"},
        {"Schlüssel/日本", "värde ✓ 🚀"},
        {"", "empty key"},
        {"spaces", "  both ends kept   "},
        {"pem", "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n"},
        {"blank", "   "},
    };
    for (const auto& [key, value] : cases)
        ASSERT_EQ(call(m_app.app(), "set_env", {{"projectId", m_id}, {"key", key}, {"value", value}}), json(nullptr))
            << key;

    // Byte for byte: white space and line feeds at either end included.
    json expected = json::array();
    for (const auto& [key, value] : cases)
        expected.push_back({{"key", key}, {"value", value}});
    EXPECT_EQ(vars(), expected);
    // Only the names are in the project folder.
    EXPECT_EQ(env_json().find("abc.example"), std::string::npos);
}

TEST_F(EnvValues, SettingTwiceKeepsOneKeyAndTheNewerValueInFirstSetOrder)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "B", "1"));
    ASSERT_TRUE(env::set_var(m_dir, m_id, "A", "2"));
    ASSERT_TRUE(env::set_var(m_dir, m_id, "B", "3"));
    EXPECT_EQ(env_json(), "[\n  \"B\",\n  \"A\"\n]");
    EXPECT_EQ(vars(), json::parse(R"([{"key":"B","value":"3"},{"key":"A","value":"2"}])"));
}

TEST_F(EnvValues, TheSameKeyInTwoProjectsIsKeptApart)
{
    std::string other = "other-1";
    auto other_dir = project::store(m_app.app())->project_dir(other).value();
    std::filesystem::create_directories(other_dir);
    ASSERT_TRUE(env::set_var(m_dir, m_id, "TOKEN", "mine"));
    ASSERT_TRUE(env::set_var(other_dir, other, "TOKEN", "theirs"));
    EXPECT_EQ(env::list_vars(m_dir, m_id).value()[0].value, "mine");
    EXPECT_EQ(env::list_vars(other_dir, other).value()[0].value, "theirs");
}

TEST_F(EnvValues, KeyWithoutKeychainItemListsEmpty)
{
    testing_support::write_file(m_dir / "env.json", R"(["ORPHAN"])");
    EXPECT_EQ(vars(), json::parse(R"([{"key":"ORPHAN","value":""}])"));
}

TEST_F(EnvValues, DeleteRemovesItemAndKeyAndAlwaysWritesTheList)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "A", "1"));
    ASSERT_TRUE(env::set_var(m_dir, m_id, "B", "2"));
    testing_support::write_file(m_dir / "env.json", R"(["A","B","A"])");
    EXPECT_EQ(call(m_app.app(), "delete_env", {{"projectId", m_id}, {"key", "A"}}), json(nullptr));
    EXPECT_EQ(env_json(), "[\n  \"B\"\n]");
    // The item is gone too: setting the key again starts from nothing.
    testing_support::write_file(m_dir / "env.json", R"(["A"])");
    EXPECT_EQ(env::list_vars(m_dir, m_id).value()[0].value, "");

    std::filesystem::remove(m_dir / "env.json");
    EXPECT_EQ(call(m_app.app(), "delete_env", {{"projectId", m_id}, {"key", "never"}}), json(nullptr));
    EXPECT_EQ(env_json(), "[]");
}

TEST_F(EnvValues, ADamagedListFailsAndNothingChanges)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "OLD", "kept"));
    for (const char* damaged : {"not json", "{\"a\":1}", "[\"a\", 2]", "[null]"}) {
        testing_support::write_file(m_dir / "env.json", damaged);
        auto keys = env::read_keys(m_dir);
        ASSERT_FALSE(keys) << damaged;
        EXPECT_TRUE(keys.error().starts_with("Couldn't read env.json: ")) << keys.error();
        auto set = call(m_app.app(), "set_env", {{"projectId", m_id}, {"key", "NEW"}, {"value", "v"}});
        ASSERT_FALSE(set) << damaged;
        EXPECT_EQ(set.error(), keys.error());
        auto removed = call(m_app.app(), "delete_env", {{"projectId", m_id}, {"key", "OLD"}});
        ASSERT_FALSE(removed) << damaged;
        EXPECT_EQ(env_json(), damaged);
    }
    // Neither the keychain: the old value stays, the new one never came.
    EXPECT_EQ(keychain::get(std::string(env::keychain_service), m_id + "/OLD"), "kept");
    EXPECT_EQ(keychain::get(std::string(env::keychain_service), m_id + "/NEW"), std::nullopt);
}

TEST_F(EnvValues, ANulInAValueOrKeyIsRefusedAndNothingIsStored)
{
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"TOKEN", std::string("abc\0def", 7)}, {std::string("K\0EY", 4), "v"}}) {
        auto answer = call(m_app.app(), "set_env", {{"projectId", m_id}, {"key", key}, {"value", value}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "An environment value can't contain a NUL character.");
    }
    EXPECT_EQ(vars(), json::array());
    EXPECT_FALSE(std::filesystem::exists(m_dir / "env.json"));
    // The keychain refuses such a value itself, whoever asks.
    auto refused = keychain::set("svc", "acct", std::string("a\0b", 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, keychain::Error::Kind::Refused);
}

TEST_F(EnvValues, KeychainFailuresWhenSetting)
{
    TempDir tools;
    testing_support::write_file(tools / "security", "#!/bin/sh\necho 'security: the keychain is locked' >&2\nexit 36\n",
                                0755);
    {
        ScopedEnv path("PATH", tools.path().string());
        auto refused = env::set_var(m_dir, m_id, "K", "secret-value");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "keychain write failed: security: the keychain is locked");
    }
    {
        ScopedEnv path("PATH", (tools / "empty").string());
        auto missing = env::set_var(m_dir, m_id, "K", "secret-value");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "failed to run security: No such file or directory");
        // A value that cannot be read is not an empty one, nor one removed.
        testing_support::write_file(m_dir / "env.json", R"(["K"])");
        auto listed = env::list_vars(m_dir, m_id);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "Couldn't read the value of K from the keychain: No such file or directory");
        auto deleted = env::delete_var(m_dir, m_id, "K");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "The keychain didn't delete K (No such file or directory).");
    }
    EXPECT_EQ(env::read_keys(m_dir).value(), std::vector<std::string>{"K"});
}

// The keychain refuses or never ends the removal: delete_env says so, and
// the key and its value read back as they were.
TEST_F(EnvValues, ARemovalTheKeychainDidNotDoLeavesTheValueListed)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "A", "1"));
    ASSERT_TRUE(env::set_var(m_dir, m_id, "B", "2"));
    const std::string listed = env_json();
    for (const auto& c : testing_support::keychain_faults) {
        SCOPED_TRACE(c.variable);
        auto deleted = testing_support::with_keychain_fault(c, "delete-generic-password", [&] {
            ScopedEnv roomy(keychain::limit_override_env, asking_limit_ms);
            return call(m_app.app(), "delete_env", {{"projectId", m_id}, {"key", "A"}});
        });
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "The keychain didn't delete A (" + c.detail + ").");
        EXPECT_EQ(env_json(), listed);
        EXPECT_EQ(vars(), json::parse(R"([{"key":"A","value":"1"},{"key":"B","value":"2"}])"));
    }
    // A project without a list of its own is left without one.
    TestApp other;
    const auto other_dir = project::store(other.app())->project_dir(m_id).value();
    std::filesystem::create_directories(other_dir);
    for (const auto& c : testing_support::keychain_faults) {
        SCOPED_TRACE(c.variable);
        auto deleted = testing_support::with_keychain_fault(c, "delete-generic-password", [&] {
            ScopedEnv roomy(keychain::limit_override_env, asking_limit_ms);
            return call(other.app(), "delete_env", {{"projectId", m_id}, {"key", "A"}});
        });
        ASSERT_FALSE(deleted);
        EXPECT_FALSE(std::filesystem::exists(other_dir / "env.json"));
    }
}

// A list that cannot be written is answered before the keychain changes.
TEST_F(EnvValues, AListThatCannotBeWrittenLeavesTheValueInTheKeychain)
{
    const auto gone = m_dir.parent_path() / "gone-1";
    ASSERT_TRUE(keychain::set(std::string(env::keychain_service), "gone-1/K", "kept"));
    auto deleted = env::delete_var(gone, "gone-1", "K");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "No such file or directory");
    EXPECT_EQ(keychain::get(std::string(env::keychain_service), "gone-1/K"), "kept");
}

// A list that cannot be written refuses before the keychain is asked: for
// a project that is not there, no keychain run at all.
TEST_F(EnvValues, ASetWhoseListCannotBeWrittenLeavesTheKeychainAlone)
{
    TempDir log;
    ASSERT_TRUE(keychain::set(std::string(env::keychain_service), "gone-1/K", "old"));
    ScopedEnv logged("TALLOX_SECURITY_LOG", (log / "runs").string());
    auto failed = env::set_var(m_dir.parent_path() / "gone-1", "gone-1", "K", "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");
    auto missing = call(m_app.app(), "set_env", {{"projectId", "missing-1"}, {"key", "K"}, {"value", "v"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(log / "runs"));
    EXPECT_EQ(keychain::get(std::string(env::keychain_service), "gone-1/K", keychain::Trim::ToolNewline), "old");
    EXPECT_EQ(keychain::get(std::string(env::keychain_service), "missing-1/K"), std::nullopt);
}

// The keychain refuses or never ends the write: set_env says so, and the
// list and the values read back as they were, a list that was not there
// included.
TEST_F(EnvValues, ASetTheKeychainDidNotDoLeavesListAndValuesAsTheyWere)
{
    for (const auto& c : testing_support::keychain_faults) {
        SCOPED_TRACE(c.variable);
        std::filesystem::remove(m_dir / "env.json");
        for (const char* key : {"NEW", "OLD"}) {
            auto set = testing_support::with_keychain_fault(c, "add-generic-password", [&] {
                ScopedEnv roomy(keychain::limit_override_env, asking_limit_ms);
                return call(m_app.app(), "set_env", {{"projectId", m_id}, {"key", key}, {"value", "v"}});
            });
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), "keychain write failed: " + c.detail);
            if (std::string(key) == "NEW") {
                EXPECT_FALSE(std::filesystem::exists(m_dir / "env.json"));
                ASSERT_TRUE(env::set_var(m_dir, m_id, "OLD", "kept"));
            }
        }
        EXPECT_EQ(vars(), json::parse(R"([{"key":"OLD","value":"kept"}])"));
        EXPECT_EQ(keychain::get(std::string(env::keychain_service), m_id + "/NEW"), std::nullopt);
        ASSERT_TRUE(env::delete_var(m_dir, m_id, "OLD"));
    }
}

TEST_F(EnvValues, CommandsRefuseABadProjectIdBeforeTouchingAnything)
{
    for (const char* bad : {"", "..", "a/b", "Weather"}) {
        for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
                 {"get_env", {{"projectId", bad}}},
                 {"set_env", {{"projectId", bad}, {"key", "K"}, {"value", "v"}}},
                 {"delete_env", {{"projectId", bad}, {"key", "K"}}},
             }) {
            auto answer = call(m_app.app(), name, args);
            ASSERT_FALSE(answer) << name;
            EXPECT_EQ(answer.error(),
                      "Invalid project id: use only lower-case "
                      "letters, digits and hyphens.");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(m_keys / "keychain" / "generic-passwords.json"));
}

TEST(EnvSwift, NoValues)
{
    EXPECT_EQ(env::render_env_swift({}),
              "// Generated by tallox. Do not edit.\n"
              "enum Env {\n"
              "    static let values: [String: String] = [:]\n"
              "    static func get(_ key: String) -> String { values[key] ?? \"\" }\n"
              "}\n");
}

TEST(EnvSwift, EntriesInListOrderWithEscapes)
{
    EXPECT_EQ(env::render_env_swift({{"B", "2"}, {"A", "x\\y\"z"}, {"", ""}}),
              "// Generated by tallox. Do not edit.\n"
              "enum Env {\n"
              "    static let values: [String: String] = [\n"
              "        \"B\": \"2\",\n"
              "        \"A\": \"x\\\\y\\\"z\",\n"
              "        \"\": \"\",\n"
              "    ]\n"
              "    static func get(_ key: String) -> String { values[key] ?? \"\" }\n"
              "}\n");
}

TEST(EnvSwift, EveryControlCharacterIsEscaped)
{
    struct Case {
        std::string value;
        std::string literal;
    };
    const Case cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"esc\x1b[0m", "esc\\u{1B}[0m"},
        {"del\x7f", "del\\u{7F}"},
        {"next\xc2\x85line", "next\\u{85}line"},
        {"\")\nlet leaked = (\"", "\\\")\\nlet leaked = (\\\""},
        {"ünïcode ✓", "ünïcode ✓"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        auto source = env::render_env_swift({{"K\n", c.value}});
        EXPECT_NE(source.find("        \"K\\n\": \"" + c.literal + "\",\n"), std::string::npos) << source;
        auto literals = swift_literals(source);
        ASSERT_TRUE(literals);
        // The last literal is the "" of `get`; before it the key and the value.
        ASSERT_EQ(literals->size(), 3u);
        EXPECT_EQ((*literals)[0], "K\n");
        EXPECT_EQ((*literals)[1], c.value);
    }
}

TEST(EnvSwift, MaterializeWritesIntoTalloxAppOnly)
{
    TempDir ws;
    auto missing = env::materialize(ws.path(), {{"K", "v"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(ws / "TalloxApp"));

    std::filesystem::create_directories(ws / "TalloxApp");
    testing_support::write_file(ws / "TalloxApp" / "Env.swift", "old");
    ASSERT_TRUE(env::materialize(ws.path(), {{"K", "v"}}));
    EXPECT_EQ(testing_support::read_file(ws / "TalloxApp" / "Env.swift"), env::render_env_swift({{"K", "v"}}));
    EXPECT_EQ(testing_support::mode_of(ws / "TalloxApp" / "Env.swift"),
              0600u); // it holds the values

    // A TalloxApp that is a link to elsewhere is never written through.
    TempDir elsewhere;
    std::filesystem::remove_all(ws / "TalloxApp");
    std::filesystem::create_directory_symlink(elsewhere.path(), ws / "TalloxApp");
    ASSERT_FALSE(env::materialize(ws.path(), {{"K", "v"}}));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(AgentCommands, ListEnginesThroughTheRouter)
{
    TestApp app;
    TempDir bin;
    std::filesystem::create_symlink(testing_support::fakes_bin_dir() / "fake_agent", bin / "codex");
    std::filesystem::create_symlink("/usr/bin/which", bin / "which");
    ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(call(app.app(), "list_engines"), json({"codex"}));
}

} // namespace

TEST_F(EnvValues, KeysSetAtOnceAreAllKept)
{
    std::vector<std::pair<std::string, json>> calls;
    for (int i = 0; i < 20; ++i)
        calls.push_back({"set_env", {{"projectId", m_id}, {"key", "K" + std::to_string(i)}, {"value", "v"}}});
    for (auto& answer : testing_support::call_at_once(m_app.app(), calls))
        ASSERT_EQ(answer, json(nullptr));
    EXPECT_EQ(env::read_keys(m_dir).value().size(), 20u);
    EXPECT_EQ(vars().size(), 20u);
}

namespace {

// Waits, at most a minute, until `done` answers true; fails naming `what`.
testing::AssertionResult wait_until(const std::function<bool()>& done, const std::string& what)
{
    for (int i = 0; i < 6000; ++i) {
        if (done())
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::AssertionFailure() << "waited a minute for " << what;
}

// The `security` stand-in holds the runs of one command once their work is
// done, until the test lets them go; commands started meanwhile answer into
// the order they answered in.
class EnvOverlap : public EnvValues {
protected:
    EnvOverlap()
        : m_hold_dir("TALLOX_SECURITY_HOLD_DIR", m_holds.path().string())
    {
        env::set_wait_hook_for_tests([this](const std::string&) { m_waiting = true; });
    }
    ~EnvOverlap() override
    {
        release();
        env::set_wait_hook_for_tests(nullptr);
    }

    // Starts a command on a thread of its own.
    std::future<Result<json>> start(const std::string& name, json args)
    {
        return std::async(std::launch::async, [this, name, args] {
            auto answer = call(m_app.app(), name, args);
            std::lock_guard lock(m_mutex);
            m_answered.push_back(name);
            return answer;
        });
    }
    bool held() const { return std::filesystem::exists(m_holds / "held"); }
    void release() { testing_support::write_file(m_holds / "release", ""); }
    std::vector<std::string> answered()
    {
        std::lock_guard lock(m_mutex);
        return m_answered;
    }

    TempDir m_holds;
    ScopedEnv m_hold_dir;
    std::atomic<bool> m_waiting = false;
    std::mutex m_mutex;
    std::vector<std::string> m_answered; // guarded by m_mutex
};

// Whatever the order in which a set and a delete of one key run, the value
// read back is one their answers describe: the set's when it answered last,
// else none; never the key without its value.
TEST_F(EnvOverlap, ASetAndADeleteOfOneKeyEndAsTheirAnswersSay)
{
    const json set_args = {{"projectId", m_id}, {"key", "K"}, {"value", "new"}};
    const json delete_args = {{"projectId", m_id}, {"key", "K"}};
    struct Case {
        const char* held; // the stand-in's command whose run is held
        std::string first, second;
    };
    const Case cases[] = {
        {"add-generic-password", "set_env", "delete_env"},
        {"delete-generic-password", "delete_env", "set_env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " first");
        ASSERT_TRUE(env::set_var(m_dir, m_id, "K", "old"));
        std::filesystem::remove_all(m_holds.path());
        std::filesystem::create_directories(m_holds.path());
        m_waiting = false;
        m_answered.clear();
        std::future<Result<json>> first, second;
        {
            ScopedEnv hold("TALLOX_SECURITY_HOLD", c.held);
            first = start(c.first, c.first == "set_env" ? set_args : delete_args);
            ASSERT_TRUE(wait_until([&] { return held(); }, c.first + "'s keychain run"));
            second = start(c.second, c.second == "set_env" ? set_args : delete_args);
            // The second either waits for the first or has run whole.
            ASSERT_TRUE(wait_until(
                [&] { return m_waiting || second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                c.second + " to wait or answer"));
            release();
            // The environment stays as it is while the commands start tools.
            ASSERT_TRUE(wait_until([&] { return answered().size() == 2; }, "both answers"));
        }
        EXPECT_EQ(first.get(), json(nullptr));
        EXPECT_EQ(second.get(), json(nullptr));
        if (answered().back() == "set_env") {
            EXPECT_EQ(vars(), json::parse(R"([{"key":"K","value":"new"}])"));
        } else {
            EXPECT_EQ(vars(), json::array());
            EXPECT_EQ(keychain::get(std::string(env::keychain_service), m_id + "/K"), std::nullopt);
        }
    }
}

// A keychain run is never made under env.json's file lock: another process
// may change the list while one hangs.
TEST_F(EnvOverlap, NoFileLockIsHeldAcrossAKeychainRun)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "K", "old"));
    const auto lock_file = m_dir / file_lock::lock_name("env.json");
    for (const auto& [held, name] : std::vector<std::pair<std::string, std::string>>{
             {"add-generic-password", "set_env"}, {"delete-generic-password", "delete_env"}}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(m_holds.path());
        std::filesystem::create_directories(m_holds.path());
        ScopedEnv hold("TALLOX_SECURITY_HOLD", held);
        auto answer = start(name, {{"projectId", m_id}, {"key", "K"}, {"value", "new"}});
        ASSERT_TRUE(wait_until([&] { return this->held(); }, name + "'s keychain run"));
        // Another open description of the lock file: free unless a holder has it.
        int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock probe { };
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &probe), 0) << "env.json's lock is held across the keychain run";
        ::close(fd);
        release();
        ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
        EXPECT_EQ(answer.get(), json(nullptr));
    }
}

// Changes that overlap on a keychain that hangs each answer a failure within
// their bounds, and leave the list and the value as they were.
TEST_F(EnvValues, OverlappingDeletesOnAHungKeychainChangeNothing)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "A", "1"));
    const std::string listed = env_json();
    std::vector<std::pair<std::string, json>> calls(4, {"delete_env", {{"projectId", m_id}, {"key", "A"}}});
    auto answers =
        testing_support::with_keychain_fault(testing_support::keychain_faults[1], "delete-generic-password", [&] {
            ScopedEnv roomy(keychain::limit_override_env, asking_limit_ms);
            return testing_support::call_at_once(m_app.app(), calls);
        });
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error()
                        == "The keychain didn't delete A (`security` ran past its time limit and was stopped)."
                    || answer.error()
                        == "Another change to this project's environment values is still waiting for the keychain. "
                           "Try again.")
            << answer.error();
    }
    EXPECT_EQ(env_json(), listed);
    EXPECT_EQ(vars(), json::parse(R"([{"key":"A","value":"1"}])"));
}

// Whether each of `keys` is listed exactly when the keychain holds a value
// for it.
testing::AssertionResult list_and_keychain_agree(const std::filesystem::path& dir, const std::string& id,
                                                 std::initializer_list<std::string> keys)
{
    auto listed = env::read_keys(dir);
    if (!listed)
        return testing::AssertionFailure() << listed.error();
    for (const auto& key : keys) {
        const bool in_list = std::find(listed->begin(), listed->end(), key) != listed->end();
        const bool held = keychain::get(std::string(env::keychain_service), id + "/" + key).has_value();
        if (in_list != held)
            return testing::AssertionFailure()
                << key << (in_list ? " is listed without a value" : " has a value and is not listed");
    }
    return testing::AssertionSuccess();
}

// A keychain run that did its work and then never said so (it ran past its
// limit, or a signal ended it): the command asks the keychain what it now
// holds, and answers and lists by that.
TEST_F(EnvValues, ARunThatWorkedButNeverAnsweredIsAnsweredByWhatTheKeychainHolds)
{
    struct Case {
        const char* what;
        const char* command; // the stand-in's
        std::string name;
        json args;
        json after; // get_env
    };
    const Case cases[] = {
        {"set of a listed key",
         "add-generic-password",
         "set_env",
         {{"projectId", m_id}, {"key", "OLD"}, {"value", "new"}},
         json::parse(R"([{"key":"OLD","value":"new"}])")},
        {"set of a new key",
         "add-generic-password",
         "set_env",
         {{"projectId", m_id}, {"key", "NEW"}, {"value", " new\n"}},
         json::parse(R"([{"key":"OLD","value":"old"},{"key":"NEW","value":" new\n"}])")},
        {"delete", "delete-generic-password", "delete_env", {{"projectId", m_id}, {"key", "OLD"}}, json::array()},
    };
    for (const char* ending : {"TALLOX_SECURITY_HANG_AFTER", "TALLOX_SECURITY_KILL_AFTER"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + ending);
            ASSERT_TRUE(env::delete_var(m_dir, m_id, "NEW"));
            ASSERT_TRUE(env::set_var(m_dir, m_id, "OLD", "old"));
            Result<json> answer;
            {
                ScopedEnv limit(keychain::limit_override_env, asking_limit_ms);
                ScopedEnv ended(ending, c.command);
                answer = call(m_app.app(), c.name, c.args);
            }
            EXPECT_EQ(answer, json(nullptr));
            EXPECT_EQ(vars(), c.after);
            EXPECT_TRUE(list_and_keychain_agree(m_dir, m_id, {"OLD", "NEW"}));
        }
    }
}

// The keychain does the work, never answers, and cannot be read after: the
// command says so, no read of the values meanwhile lists a key without its
// value, and the first read once the keychain answers settles it by what the
// keychain holds (the new value kept, the removal finished).
TEST_F(EnvValues, AChangeTheKeychainCannotAccountForIsSettledByTheNextRead)
{
    const std::string ran_past = "`security` ran past its time limit and was stopped";
    const std::string refused = "security: The user name or passphrase you entered is not correct.";
    struct Case {
        const char* command; // the stand-in's
        std::string name;
        json args;
        std::string message;
        std::optional<std::string> meanwhile; // get_env's failure while reads are refused
        json after;                           // get_env once they are not
    };
    const Case cases[] = {
        {"add-generic-password",
         "set_env",
         {{"projectId", m_id}, {"key", "NEW"}, {"value", "new"}},
         "The keychain didn't answer whether it stored NEW (" + ran_past + "). Asked again, it didn't say either ("
             + refused + "). Tallox looks again the next time it reads this project's values.",
         "Couldn't finish an earlier change to NEW in the keychain (" + refused + "). Try again.",
         json::parse(R"([{"key":"OLD","value":"old"},{"key":"NEW","value":"new"}])")},
        {"delete-generic-password",
         "delete_env",
         {{"projectId", m_id}, {"key", "OLD"}},
         "The keychain didn't answer whether it deleted OLD (" + ran_past + "). Asked again, it didn't say either ("
             + refused + "). Tallox finishes the removal the next time it reads this project's values.",
         std::nullopt,
         json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(env::delete_var(m_dir, m_id, "NEW"));
        ASSERT_TRUE(env::set_var(m_dir, m_id, "OLD", "old"));
        {
            ScopedEnv limit(keychain::limit_override_env, asking_limit_ms);
            ScopedEnv refusing("TALLOX_SECURITY_REFUSE", "find-generic-password");
            {
                ScopedEnv ended("TALLOX_SECURITY_HANG_AFTER", c.command);
                auto answer = call(m_app.app(), c.name, c.args);
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error(), c.message);
            }
            auto read = call(m_app.app(), "get_env", {{"projectId", m_id}});
            if (c.meanwhile) {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error(), *c.meanwhile);
            } else {
                EXPECT_EQ(read, c.after);
            }
        }
        EXPECT_EQ(vars(), c.after);
        EXPECT_TRUE(list_and_keychain_agree(m_dir, m_id, {"OLD", "NEW"}));
        EXPECT_FALSE(std::filesystem::exists(m_dir / ".env-change.json"));
    }
}

// A note of a change under way that cannot be read is a failure naming it,
// and nothing is changed or written over.
TEST_F(EnvValues, ADamagedNoteOfAChangeFailsAndChangesNothing)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "OLD", "old"));
    const std::string listed = env_json();
    const std::string not_a_change =
        "Couldn't read .env-change.json: it does not name a change of a value. It was left as it is.";
    for (const char* damaged : {"{\"change\":\"rename\",\"key\":\"OLD\"}", "{\"change\":\"set\"}", "[1]", "cut {"}) {
        SCOPED_TRACE(damaged);
        testing_support::write_file(m_dir / ".env-change.json", damaged);
        for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
                 {"get_env", {{"projectId", m_id}}},
                 {"set_env", {{"projectId", m_id}, {"key", "OLD"}, {"value", "new"}}},
                 {"delete_env", {{"projectId", m_id}, {"key", "OLD"}}},
             }) {
            auto answer = call(m_app.app(), name, args);
            ASSERT_FALSE(answer) << name;
            if (std::string(damaged) == "cut {")
                EXPECT_TRUE(answer.error().starts_with("Couldn't read .env-change.json: ")) << answer.error();
            else
                EXPECT_EQ(answer.error(), not_a_change);
        }
        EXPECT_EQ(testing_support::read_file(m_dir / ".env-change.json"), damaged);
        EXPECT_EQ(env_json(), listed);
    }
    std::filesystem::remove(m_dir / ".env-change.json");
    EXPECT_EQ(vars(), json::parse(R"([{"key":"OLD","value":"old"}])"));
}

// Another process holding the project's values (its lock file locked)
// makes a command wait one keychain limit at most, then refuse in the busy
// words, changing nothing; once it lets go, the change goes through.
TEST_F(EnvValues, AnotherProcessHoldingTheValuesIsWaitedForWithinOneLimit)
{
    ASSERT_TRUE(env::set_var(m_dir, m_id, "K", "old"));
    // Another open description of the lock file is as another process.
    fd::Fd other(::open((m_dir / ".env-values.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(other.get(), 0);
    struct flock whole { };
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(other.get(), F_OFD_SETLK, &whole), 0);
    std::atomic<int> waits = 0;
    env::set_wait_hook_for_tests([&](const std::string&) { ++waits; });
    const std::vector<std::pair<std::string, json>> calls = {
        {"set_env", {{"projectId", m_id}, {"key", "K"}, {"value", "new"}}},
        {"delete_env", {{"projectId", m_id}, {"key", "K"}}},
        {"get_env", {{"projectId", m_id}}},
    };
    {
        // Its polls take no real time.
        clocks::ManualClock clock;
        for (const auto& [name, args] : calls) {
            auto answer = call(m_app.app(), name, args);
            ASSERT_FALSE(answer) << name;
            EXPECT_EQ(answer.error(),
                      "Another change to this project's environment values is still waiting for the keychain. Try "
                      "again.");
        }
        clocks::Duration waited{};
        for (auto sleep : clock.sleeps())
            waited += sleep;
        EXPECT_LE(waited, calls.size() * keychain::limit());
        EXPECT_GT(waited, keychain::limit());
    }
    env::set_wait_hook_for_tests(nullptr);
    EXPECT_EQ(waits, 3);
    other.reset();
    EXPECT_EQ(vars(), json::parse(R"([{"key":"K","value":"old"}])"));
    EXPECT_EQ(call(m_app.app(), "set_env", calls[0].second), json(nullptr));
    EXPECT_EQ(vars(), json::parse(R"([{"key":"K","value":"new"}])"));
}

} // namespace
