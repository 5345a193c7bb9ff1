#include "agent/env.h"

#include "command_call.h"
#include "core/project.h"
#include "core/router.h"
#include "keychain_faults.h"
#include "test_support.h"

#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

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
        {"spaces", "  leading kept, trailing dropped   "},
    };
    for (const auto& [key, value] : cases)
        ASSERT_EQ(call(m_app.app(), "set_env", {{"projectId", m_id}, {"key", key}, {"value", value}}), json(nullptr))
            << key;

    json expected = json::array();
    for (const auto& [key, value] : cases)
        expected.push_back({{"key", key}, {"value", key == "spaces" ? "  leading kept, trailing dropped" : value}});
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
            return call(m_app.app(), "delete_env", {{"projectId", m_id}, {"key", "A"}});
        });
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "The keychain didn't delete A (" + c.detail + ").");
        EXPECT_EQ(env_json(), listed);
        EXPECT_EQ(vars(), json::parse(R"([{"key":"A","value":"1"},{"key":"B","value":"2"}])"));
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

TEST_F(EnvValues, ListWriteFailureIsReportedAfterTheKeychainWrite)
{
    auto gone = m_dir.parent_path() / "gone-1";
    auto failed = env::set_var(gone, "gone-1", "K", "v");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");
    testing_support::write_file(gone / "env.json", R"(["K"])");
    EXPECT_EQ(env::list_vars(gone, "gone-1").value()[0].value, "v");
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
