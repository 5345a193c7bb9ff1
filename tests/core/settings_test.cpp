/*
 * Tests the settings store, both through the settings functions directly and through the commands
 * that wrap them. The settings are a JSON object in settings.json in the app's data folder, and
 * the signing key is AuthKey.p8 beside it. A change reads the file, sets its fields and writes it
 * back. A damaged file therefore makes reads and changes fail with a message naming it, and the
 * file is left untouched. Also covered: key storage with owner-only permissions, credential
 * checks, whole-file restore, and changes sent at once.
 */
#include "command_call.h"
#include "core/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace testing_support;

namespace {

// What get_settings answers with no file: all five fields present as empty text, under snake_case
// keys.
const json empty_settings = {
    {"team_id", ""}, {"bundle_prefix", ""}, {"api_key_id", ""}, {"api_issuer_id", ""}, {"device_team_id", ""}};

} // namespace

TEST(Settings, FreshInstallationAnswersEmptySettingsAndNoKey)
{
    TestApp t;
    EXPECT_EQ(call(t.app(), "get_settings").value(), empty_settings);
    EXPECT_EQ(call(t.app(), "has_api_key").value(), false);
    EXPECT_TRUE(settings::is_blank(settings::read(t.app()).value()));
}

// Missing keys read as empty and unknown keys are ignored; anything else that
// is not an object of texts is a failure naming the file, never blanks.
TEST(Settings, ReadsMissingKeysAsEmptyAndRefusesTheRest)
{
    // expected is nullopt for files that must be refused.
    struct Case {
        std::string file;
        std::optional<settings::Settings> expected;
    };
    // Unknown keys such as later are skipped even when they hold an object. Refused are: a known
    // key holding a number or null, a top-level array, text that is not valid UTF-8, truncated
    // JSON, and an empty file.
    const Case cases[] = {
        {R"({"team_id":"T1"})", settings::Settings{"T1", "", "", "", ""}},
        {R"({"team_id":"T1","later":{"x":1},"device_team_id":"D"})", settings::Settings{"T1", "", "", "", "D"}},
        {R"({"team_id":5,"bundle_prefix":"com.a"})", std::nullopt},
        {R"({"team_id":null})", std::nullopt},
        {R"(["team_id"])", std::nullopt},
        {"{\"team_id\":\"\xff\"}", std::nullopt},
        {"{\"team_id\":", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh TestApp per row keeps one row's file from reaching the next.
        TestApp t;
        const auto file = t.data_dir() / "settings.json";
        write_file(file, c.file);
        auto got = settings::read(t.app());
        if (!c.expected) {
            ASSERT_FALSE(got) << c.file;
            // Only the prefix is fixed; the text after it varies with the fault.
            EXPECT_TRUE(got.error().starts_with("Couldn't read " + file.filename().string() + ": ")) << got.error();
            // The command passes the same failure through unchanged instead of answering blanks.
            auto shown = call(t.app(), "get_settings");
            ASSERT_FALSE(shown) << c.file;
            EXPECT_EQ(shown.error(), got.error());
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        // Compared through to_json so every field is checked at once.
        EXPECT_EQ(json(settings::to_json(*got)), json(settings::to_json(*c.expected))) << c.file;
    }
}

TEST(Settings, SetSettingsWritesThePrettyRecordAndKeepsOtherFields)
{
    TestApp t;
    // The key id and device team are already in the file and must survive a change that does not
    // name them.
    write_file(t.data_dir() / "settings.json", R"({"api_key_id":"K","device_team_id":"D"})");
    // The command takes camelCase keys, and the leading space in the prefix is stored as sent, not
    // trimmed.
    ASSERT_TRUE(call(t.app(), "set_settings", {{"teamId", "T"}, {"bundlePrefix", " com.acme"}}));
    // Two-space indentation, fields in a fixed order, no trailing newline.
    EXPECT_EQ(read_file(t.data_dir() / "settings.json"),
              "{\n  \"team_id\": \"T\",\n  \"bundle_prefix\": \" com.acme\",\n  "
              "\"api_key_id\": \"K\",\n"
              "  \"api_issuer_id\": \"\",\n  \"device_team_id\": \"D\"\n}");

    // An empty text clears the field.
    ASSERT_TRUE(call(t.app(), "set_settings", {{"teamId", ""}, {"bundlePrefix", " com.acme"}}));
    EXPECT_EQ(settings::read(t.app()).value().team_id, "");
}

TEST(Settings, ADamagedFileRefusesAChangeAndIsLeftAsItIs)
{
    TestApp t;
    const auto file = t.data_dir() / "settings.json";
    // One file is not JSON, and the other holds null for a known key; both are refused before
    // anything is written.
    for (const char* damaged : {"{broken", R"({"team_id":"T","api_key_id":null})"}) {
        write_file(file, damaged);
        auto changed = call(t.app(), "set_device_team", {{"teamId", "DEV"}});
        ASSERT_FALSE(changed) << damaged;
        EXPECT_TRUE(changed.error().starts_with("Couldn't read " + file.filename().string() + ": ")) << changed.error();
        // The damaged text is kept byte for byte, not replaced by a repaired record.
        EXPECT_EQ(read_file(file), damaged);
    }
}

TEST(Settings, DeviceTeamAloneLeavesSettingsEmpty)
{
    TestApp t;
    // A device team alone leaves the record blank, while a bundle prefix with an empty team id
    // does not.
    ASSERT_TRUE(settings::set_device_team(t.app(), "DEV"));
    EXPECT_TRUE(settings::is_blank(settings::read(t.app()).value()));
    ASSERT_TRUE(settings::set_settings(t.app(), "", "p"));
    EXPECT_FALSE(settings::is_blank(settings::read(t.app()).value()));
}

TEST(Settings, ApiKeyIsOwnerOnlyAndReplacesAnEarlierKey)
{
    TestApp t;
    auto key = t.data_dir() / "AuthKey.p8";
    // The earlier key is readable by others, so the mode check shows that replacing it resets the
    // permissions.
    write_file(key, "old key", 0644);
    auto answer = call(t.app(), "set_api_key", {{"keyId", "KID"}, {"issuerId", "ISS"}, {"p8", "-----BEGIN\nabc"}});
    ASSERT_TRUE(answer);
    // A successful store answers null.
    EXPECT_EQ(*answer, nullptr);
    EXPECT_EQ(read_file(key), "-----BEGIN\nabc");
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(call(t.app(), "has_api_key").value(), true);

    // The optional is present because both ids and the key file exist.
    auto creds = settings::api_credentials(t.app()).value();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->key_id, "KID");
    EXPECT_EQ(creds->issuer_id, "ISS");
    EXPECT_EQ(creds->key_path, key);
}

TEST(Settings, ApiKeyIsCreatedOwnerOnlyInAFreshFolder)
{
    TestApp t;
    // A hand-built App whose data folder, two levels deep, does not exist yet; the store must
    // create it and still end with mode 0600.
    app::App fresh;
    fresh.shell = t.app().shell;
    fresh.data_dir = t.data_dir() / "not" / "yet";
    ASSERT_TRUE(settings::set_api_key(fresh, "K", "I", "secret"));
    EXPECT_EQ(mode_of(fresh.data_dir / "AuthKey.p8"), 0600u);
}

TEST(Settings, CredentialsNeedBothIdsAndTheKeyFile)
{
    TestApp t;
    // Both ids, no key file.
    write_file(t.data_dir() / "settings.json", R"({"api_key_id":"K","api_issuer_id":"I"})");
    // Ids alone are not enough without the key file.
    EXPECT_EQ(call(t.app(), "has_api_key").value(), false);

    write_file(t.data_dir() / "AuthKey.p8", "k");
    EXPECT_TRUE(settings::has_api_key(t.app()).value());
    // White space counts as set.
    write_file(t.data_dir() / "settings.json", R"({"api_key_id":" ","api_issuer_id":"\t"})");
    EXPECT_TRUE(settings::has_api_key(t.app()).value());
    write_file(t.data_dir() / "settings.json", R"({"api_key_id":"K","api_issuer_id":""})");
    // One empty id makes the credentials incomplete, even with the key file present.
    EXPECT_FALSE(settings::has_api_key(t.app()).value());
}

TEST(Settings, RestoreReplacesTheFileWhole)
{
    TestApp t;
    ASSERT_TRUE(settings::set_settings(t.app(), "T", "P"));
    // Fields in settings order: team, prefix, key id, issuer id, device team. team_id goes from T
    // back to empty, so the record replaced the file rather than being merged into it.
    ASSERT_TRUE(settings::restore(t.app(), {"", "", "K", "I", ""}));
    auto s = settings::read(t.app()).value();
    EXPECT_EQ(s.team_id, "");
    EXPECT_EQ(s.api_key_id, "K");
}

TEST(Settings, WithoutADataFolderReadsAndWritesFail)
{
    // A default App has no data folder, so reads and writes fail with the same message.
    app::App nowhere;
    const std::string message = "Couldn't find the application data folder.";
    EXPECT_EQ(settings::read(nowhere).error(), message);
    EXPECT_EQ(settings::has_api_key(nowhere).error(), message);
    EXPECT_EQ(settings::set_settings(nowhere, "T", "P").error(), message);
}

// Apple lets a key be downloaded once: a refused store keeps the key and the
// ids that name it, both byte for byte.
TEST(Settings, AKeyRefusedForUnreadableSettingsChangesNeitherFile)
{
    TestApp t;
    const auto file = t.data_dir() / "settings.json";
    const auto key = t.data_dir() / "AuthKey.p8";
    // Three unreadable settings: truncated JSON, a number where an id belongs, and, for the empty
    // entry, a folder standing where the file should be.
    for (const char* damaged : {R"({"api_key_id":"OLD","api_issuer_id":"I")", R"({"api_key_id":7})", ""}) {
        SCOPED_TRACE(damaged);
        // remove_all clears the folder left by the last row as well as a plain file.
        std::filesystem::remove_all(file);
        if (*damaged)
            write_file(file, damaged);
        else
            write_file(file / "inside", "a folder in its place");
        // The old key is rewritten each round, so every row checks that a refused store kept it.
        write_file(key, "old key", 0600);
        auto answer = call(t.app(), "set_api_key", {{"keyId", "NEW"}, {"issuerId", "I2"}, {"p8", "new key"}});
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Couldn't read " + file.filename().string() + ": ")) << answer.error();
        EXPECT_EQ(read_file(key), "old key");
        if (*damaged)
            EXPECT_EQ(read_file(file), damaged);
        else
            EXPECT_EQ(read_file(file / "inside"), "a folder in its place");
    }
}

TEST(Settings, ArgumentErrorWritesNothing)
{
    TestApp t;
    // issuerId is missing, so the arguments are refused before either file is created.
    auto answer = call(t.app(), "set_api_key", {{"keyId", "K"}, {"p8", "secret"}});
    ASSERT_FALSE(answer);
    EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "AuthKey.p8"));
    EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "settings.json"));
}

// Changes of different fields sent at once all land: each reads, changes and
// writes the file under its lock.
TEST(Settings, ChangesSentAtOnceLoseNothing)
{
    // Five rounds give interleavings more chances to lose an update.
    for (int round = 0; round < 5; ++round) {
        TestApp t;
        std::vector<std::pair<std::string, json>> calls;
        for (int i = 0; i < 10; ++i) {
            // Twenty-one changes: ten each of two commands that touch different fields, plus one
            // key store.
            calls.push_back({"set_settings", {{"teamId", "T" + std::to_string(i)}, {"bundlePrefix", "com.p"}}});
            calls.push_back({"set_device_team", {{"teamId", "D" + std::to_string(i)}}});
        }
        calls.push_back({"set_api_key", {{"keyId", "K"}, {"issuerId", "I"}, {"p8", "key"}}});
        for (auto& answer : call_at_once(t.app(), calls))
            ASSERT_TRUE(answer) << answer.error();
        auto s = call(t.app(), "get_settings").value();
        // Which of the ten writes lands last is not fixed, so the team ids are checked only by
        // prefix; the fields with a single value must match exactly.
        EXPECT_TRUE(s["team_id"].get<std::string>().starts_with("T")) << s;
        EXPECT_EQ(s["bundle_prefix"], "com.p");
        EXPECT_TRUE(s["device_team_id"].get<std::string>().starts_with("D")) << s;
        EXPECT_EQ(s["api_key_id"], "K");
        EXPECT_EQ(s["api_issuer_id"], "I");
    }
}
