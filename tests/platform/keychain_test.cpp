#include "platform/keychain.h"

#include "platform/process.h"
#include "platform/tasks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using testing_support::mode_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The `security` stand-in first on PATH, keeping its items in a private folder.
class Keychain : public ::testing::Test {
protected:
    Keychain()
        : m_path("PATH", testing_support::standins_dir().string() + ":" + std::getenv("PATH")),
          m_folder("TALLOX_KEYCHAIN_DIR", (m_dir / "kc").string())
    {
    }

    process::Ended security(std::vector<std::string> args)
    {
        args.insert(args.begin(), "security");
        return process::run(args).value();
    }

    TempDir m_dir;
    ScopedEnv m_path;
    ScopedEnv m_folder;
};

TEST_F(Keychain, SetGetReplaceRemove)
{
    EXPECT_EQ(keychain::get("svc", "acct"), std::nullopt);
    ASSERT_TRUE(keychain::set("svc", "acct", "  first value \n"));
    EXPECT_EQ(keychain::get("svc", "acct"), "first value");
    EXPECT_EQ(keychain::get("svc", "acct", keychain::Trim::ToolNewline), "  first value \n");
    EXPECT_EQ(keychain::get("svc", "other"), std::nullopt);

    ASSERT_TRUE(keychain::set("svc", "acct", "{\"token\":\"t\",\"login\":\"ü\"}"));
    EXPECT_EQ(keychain::get("svc", "acct"), "{\"token\":\"t\",\"login\":\"ü\"}");

    ASSERT_TRUE(keychain::remove("svc", "acct"));
    EXPECT_EQ(keychain::get("svc", "acct"), std::nullopt);
    EXPECT_TRUE(keychain::remove("svc", "acct")); // already gone: fine
    auto missing = keychain::read("svc", "acct");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(*missing, std::nullopt);
}

// Only the line feed the tool prints after a value is the tool's own: white
// space and line feeds of the value itself come back as they were stored.
TEST_F(Keychain, AValueReadsBackByteForByteButForTheToolsNewline)
{
    const std::string values[] = {
        "abc  ",
        "   ",
        "",
        "\n",
        "two\n\n",
        "\t tabbed\r\n",
        "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(keychain::set("svc", "acct", value));
        EXPECT_EQ(keychain::get("svc", "acct", keychain::Trim::ToolNewline), value);
    }
}

TEST_F(Keychain, AnItemsFileThatCannotBeReadIsRefusedKeptAndNamed)
{
    const auto file = m_dir / "kc" / "generic-passwords.json";
    ASSERT_TRUE(keychain::set("github", "token", "ghp-secret"));
    const std::string whole = testing_support::read_file(file);
    const std::string damaged[] = {
        whole.substr(0, whole.size() / 2),
        std::string(600, '[') + std::string(600, ']'),
        R"([{"service":"github","account":"token","password":7}])",
    };
    auto expect_refused = [&](const std::string& what) {
        auto set = keychain::set("env", "p/KEY", "v");
        ASSERT_FALSE(set) << what;
        EXPECT_EQ(set.error().kind, keychain::Error::Kind::Refused);
        EXPECT_NE(set.error().message.find(file.string()), std::string::npos) << set.error().message;
        // Reading it is a failure too, not "no such item".
        auto read = keychain::read("github", "token");
        ASSERT_FALSE(read) << what;
        EXPECT_EQ(read.error().message, set.error().message);
    };
    for (const auto& text : damaged) {
        testing_support::write_file(file, text);
        expect_refused(text);
        EXPECT_EQ(testing_support::read_file(file), text);
    }
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    expect_refused("a folder");
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(Keychain, ItemsFileIsTheUsersAlone)
{
    ASSERT_TRUE(keychain::set("svc", "acct", "secret"));
    EXPECT_EQ(mode_of(m_dir / "kc"), 0700u);
    EXPECT_EQ(mode_of(m_dir / "kc" / "generic-passwords.json"), 0600u);
    ASSERT_TRUE(keychain::set("svc", "acct2", "secret"));
    EXPECT_EQ(mode_of(m_dir / "kc" / "generic-passwords.json"), 0600u);
}

TEST_F(Keychain, ToolMissingRefusingOrHanging)
{
    struct Case {
        const char* script; // the tool; none: not there
        keychain::Error::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"#!/bin/sh\nexit 51\n", keychain::Error::Kind::Refused, "security exited with status 51"},
        {"#!/bin/sh\necho ' security: no access ' >&2\nexit 1\n", keychain::Error::Kind::Refused,
         "security: no access"},
        // Ended by its time limit; what it started goes with it.
        {"#!/bin/sh\n/bin/sleep 600 &\nwait\n", keychain::Error::Kind::TimedOut,
         "`security` ran past its time limit and was stopped"},
        {nullptr, keychain::Error::Kind::NotStarted, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Short only where the tool never answers: the others keep the
        // whole limit on a loaded machine.
        ScopedEnv limit(keychain::limit_override_env,
                        c.kind == keychain::Error::Kind::TimedOut ? std::optional<std::string>("200") : std::nullopt);
        TempDir tools;
        if (c.script)
            testing_support::write_file(tools / "security", c.script, 0755);
        ScopedEnv path("PATH", tools.path().string());
        auto set = keychain::set("svc", "acct", "v");
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().kind, c.kind);
        EXPECT_EQ(set.error().message, c.message);
        auto read = keychain::read("svc", "acct");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(keychain::get("svc", "acct"), std::nullopt);
        auto removed = keychain::remove("svc", "acct");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, c.kind);
        EXPECT_EQ(removed.error().message, c.message);
    }
}

// The stand-in told to refuse or hang on one service's removal: the failure
// is answered, the item stays, and other services are not touched.
TEST_F(Keychain, ARemovalThatFailsIsAnsweredAndTheItemStays)
{
    ASSERT_TRUE(keychain::set("svc", "acct", "kept"));
    ASSERT_TRUE(keychain::set("other", "acct", "gone"));
    struct Case {
        const char* variable;
        keychain::Error::Kind kind;
    };
    for (auto c : {Case{"TALLOX_SECURITY_REFUSE", keychain::Error::Kind::Refused},
                   Case{"TALLOX_SECURITY_HANG", keychain::Error::Kind::TimedOut}}) {
        SCOPED_TRACE(c.variable);
        Result<void, keychain::Error> removed;
        {
            // Short only while the tool never answers.
            ScopedEnv limit(keychain::limit_override_env, "200");
            ScopedEnv fault(c.variable, "find-identity,delete-generic-password:svc");
            removed = keychain::remove("svc", "acct");
        }
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, c.kind);
        if (c.kind == keychain::Error::Kind::Refused) {
            EXPECT_EQ(removed.error().message, "security: The user name or passphrase you entered is not correct.");
        }
        EXPECT_EQ(keychain::get("svc", "acct"), "kept");
        EXPECT_TRUE(keychain::remove("other", "acct"));
    }
    EXPECT_EQ(keychain::get("other", "acct"), std::nullopt);
    EXPECT_TRUE(keychain::remove("svc", "acct"));
    EXPECT_EQ(keychain::get("svc", "acct"), std::nullopt);
}

// Closing the application never waits for the tool: a run on a task group's
// thread ends when the group stops.
TEST_F(Keychain, ARunEndsWhenItsTaskGroupStops)
{
    TempDir tools;
    const auto started = tools / "started";
    testing_support::write_file(tools / "security", "#!/bin/sh\n: > '" + started.string() + "'\nexec /bin/sleep 600\n",
                                0755);
    ScopedEnv path("PATH", tools.path().string());
    // Far beyond the test: only the stop can end the run in time.
    ScopedEnv limit(keychain::limit_override_env, "120000");
    tasks::Group group;
    std::optional<Result<std::optional<std::string>, keychain::Error>> read;
    ASSERT_TRUE(group.spawn([&read] { read = keychain::read("svc", "acct"); }));
    for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(started));
    group.stop();
    group.join();
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind, keychain::Error::Kind::Stopped);
    EXPECT_EQ(read->error().message, "the application is closing");
}

TEST_F(Keychain, StandInSpeaksTheRealToolsExitCodes)
{
    auto missing = security({"find-generic-password", "-s", "svc", "-a", "acct", "-w"});
    EXPECT_EQ(missing.exit_code, 44);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "security: SecKeychainSearchCopyNext: The specified "
              "item could not be found in the keychain.\n");
    EXPECT_EQ(security({"delete-generic-password", "-s", "svc", "-a", "acct"}).exit_code, 44);

    EXPECT_EQ(security({"add-generic-password", "-s", "svc", "-a", "acct", "-w", "one"}).exit_code, 0);
    auto duplicate = security({"add-generic-password", "-s", "svc", "-a", "acct", "-w", "two"});
    EXPECT_EQ(duplicate.exit_code, 45);
    EXPECT_EQ(security({"find-generic-password", "-a", "acct", "-s", "svc", "-w"}).out, "one\n");
    // By service alone, as some tools store theirs.
    EXPECT_EQ(security({"find-generic-password", "-s", "svc", "-w"}).out, "one\n");
    auto attributes = security({"find-generic-password", "-s", "svc", "-a", "acct"});
    EXPECT_EQ(attributes.exit_code, 0);
    EXPECT_NE(attributes.out.find("\"svce\"<blob>=\"svc\""), std::string::npos);
    EXPECT_EQ(attributes.out.find("one"), std::string::npos);

    EXPECT_EQ(security({"add-generic-password", "-s", "svc", "-a", "acct", "-w"}).exit_code, 2);
    EXPECT_EQ(security({"frobnicate"}).exit_code, 1);
}

TEST_F(Keychain, DefaultFolderIsUnderTheDataHome)
{
    ScopedEnv folder("TALLOX_KEYCHAIN_DIR", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", (m_dir / "data").string());
    ASSERT_TRUE(keychain::set("svc", "acct", "v"));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "data" / "tallox-keychain" / "generic-passwords.json"));
}

TEST_F(Keychain, StandInListsIdentitiesFromItsFixture)
{
    EXPECT_EQ(security({"find-identity", "-v", "-p", "codesigning"}).out, "     0 valid identities found\n");

    testing_support::write_file(m_dir / "ids.txt",
                                "# two identities\n"
                                "0123456789ABCDEF0123456789ABCDEF01234567 "
                                "\"Apple Development: Jane Doe (QWE123RTY9)\"\n"
                                "Apple Distribution: Acme Inc (ZXC987VBN1)\n");
    ScopedEnv ids("TALLOX_SECURITY_IDENTITIES", (m_dir / "ids.txt").string());
    auto listed = security({"find-identity", "-v", "-p", "codesigning"});
    EXPECT_EQ(listed.exit_code, 0);
    auto lines = listed.out;
    EXPECT_TRUE(lines.starts_with("  1) 0123456789ABCDEF0123456789ABCDEF01234567 \"Apple "
                                  "Development: Jane Doe (QWE123RTY9)\"\n  2) "));
    EXPECT_NE(lines.find(" \"Apple Distribution: Acme Inc (ZXC987VBN1)\"\n"), std::string::npos);
    EXPECT_TRUE(lines.ends_with("     2 valid identities found\n"));
}

} // namespace
