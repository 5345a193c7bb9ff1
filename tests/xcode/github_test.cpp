/*
 * Tests the GitHub account code: the JSON shapes of the device code and the stored account,
 * starting the device flow, polling for the token with its waits, errors and fifteen-minute limit,
 * and the status and disconnect commands over the keychain. Each test scripts the fake's answers
 * per endpoint through serve. A clocks::ManualClock either records the poll's sleeps and returns
 * at once or holds each sleep until the test advances it, so waits are checked without real time
 * passing. A successful poll stores the account under tallox-github in the private keychain, so
 * cases that must start empty disconnect first.
 */
#include "xcode/github.h"

#include "command_call.h"
#include "github_env.h"
#include "keychain_faults.h"
#include "platform/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace github_test;

namespace {

// A pending answer; the status may be set to show that pending still counts even with an error
// status.
json pending(int status = 200)
{
    return {{"status", status}, {"json", {{"error", "authorization_pending"}}}};
}
// An OAuth error answer with status 400 and the given code.
json error_code(const std::string& code)
{
    return {{"status", 400}, {"json", {{"error", code}}}};
}
// No status is given, so the fake answers the token with its default status.
json granted()
{
    return {{"json", {{"access_token", token}, {"token_type", "bearer"}}}};
}

// The waits the poll asked the clock for, in whole seconds.
std::vector<int64_t> seconds(const std::vector<clocks::Duration>& sleeps)
{
    // duration_cast truncates, so a wait of 5.9 seconds would read as 5.
    std::vector<int64_t> out;
    for (auto wait : sleeps)
        out.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    return out;
}

} // namespace

TEST(GitHubRules, RecordsInTheirJsonShape)
{
    EXPECT_EQ(github::to_json(github::DeviceCode{"dc", "UC-1", "https://v", 5}).dump(),
              R"({"user_code":"UC-1","verification_uri":"https://v","device_code":"dc","interval":5})");
    EXPECT_EQ(github::account_text({"t", "octo"}), R"({"token":"t","login":"octo"})");
    // Keys may come in any order; the parse fails on non-JSON, null, a non-object, a missing login
    // or a token that is not a string.
    auto account = github::account_from_text(R"({"login":"octo","token":"t"})");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->token, "t");
    for (auto bad : {"", "null", "[]", R"({"token":"t"})", R"({"token":1,"login":"x"})", "token=t"})
        EXPECT_FALSE(github::account_from_text(bad)) << bad;
}

// ---- device flow
// ---------------------------------------------------------------

TEST_F(GitHub, StartDeviceSendsTheFormAndAnswersTheCode)
{
    // With no script the fake gives its default device code; the request is a form with the client
    // id and the repo scope.
    serve();
    TestApp t;
    auto code = call(t.app(), "github_start_device");
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code,
              (json{{"user_code", "ABCD-1234"},
                    {"verification_uri", "https://github.com/login/device"},
                    {"device_code", "fake-device-code"},
                    {"interval", 5}}));
    auto requests = m_fake->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/login/device/code");
    EXPECT_EQ(requests[0]["accept"], "application/json");
    EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0]["body"], std::string("client_id=") + config::github_client_id + "&scope=repo");
}

TEST_F(GitHub, StartDeviceFailures)
{
    struct Case {
        json answer;
        std::string expected; // whole message, or its start when it ends in "*"
    };
    // Messages are chosen by the answer: a raw body becomes the message, a JSON "message" field is
    // taken, a 502 with HTML gives a fixed text, and unreadable or incomplete JSON gives a parse
    // error.
    const Case cases[] = {
        {{{"status", 500}, {"raw", "boom"}}, "boom"},
        {{{"status", 403}, {"json", {{"message", "Must have admin rights"}, {"documentation_url", "https://x"}}}},
         "Must have admin rights"},
        {{{"status", 502}, {"raw", "<html><title>502</title></html>"}}, "the service could not be reached"},
        {{{"raw", "<html>"}}, "Failed to read JSON: *"},
        {{{"json", json::array()}},
         "Failed to read JSON: invalid type: sequence, expected struct "
         "DeviceCode"},
        {{{"json", {{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "v"}}}},
         "Failed to read JSON: missing field `interval`"},
    };
    for (const auto& c : cases) {
        // Each serve starts a new fake on a new port and points the addresses at it.
        serve({{"scripts", {{"device", c.answer}}}});
        auto got = github::start_device();
        ASSERT_FALSE(got) << c.expected;
        if (c.expected.ends_with("*"))
            EXPECT_TRUE(got.error().starts_with(c.expected.substr(0, c.expected.size() - 1))) << got.error();
        else
            EXPECT_EQ(got.error(), c.expected);
    }
    // Port 1 on loopback refuses the connection; only a non-empty message is required.
    ScopedEnv nowhere(config::github_web_env, "http://127.0.0.1:1");
    auto got = github::start_device();
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
}

// The table traces the waits: an interval under 5 is raised to 5, each slow_down adds 5, every
// wait is capped at 60, a code lasts 900 seconds and at most 90 polls are made. For example,
// interval 55 with two slow_downs waits 55, then 60 instead of 65, then 60.
TEST_F(GitHub, PollingTable)
{
    struct Case {
        const char* name;
        uint64_t interval;
        json answers;
        std::vector<int64_t> waits;
        std::string outcome; // the login, or the message
        bool ok;
    };
    // 90 waits of 5 are 450 seconds, well within 900, so the poll limit ends this case before the
    // code's lifetime; a single scripted pending answer goes on answering every poll.
    const std::vector<int64_t> ninety_fives(90, 5);
    const Case cases[] = {
        {"token on the first poll comes after one wait", 8, {granted()}, {8}, "octo", true},
        {"interval 0 is raised to 5", 0, {pending(), granted()}, {5, 5}, "octo", true},
        {"interval 3 is raised to 5", 3, {granted()}, {5}, "octo", true},
        {"slow_down adds 5 each time",
         5,
         {error_code("slow_down"), error_code("slow_down"), granted()},
         {5, 10, 15},
         "octo",
         true},
        {"pending with an error status is still pending",
         5,
         {pending(400), pending(428), granted()},
         {5, 5, 5},
         "octo",
         true},
        {"an answer with neither key polls again",
         5,
         {json{{"json", json::object()}}, granted()},
         {5, 5},
         "octo",
         true},
        {"expired",
         5,
         {pending(), error_code("expired_token")},
         {5, 5},
         "The code expired — try connecting again.",
         false},
        {"denied", 5, {error_code("access_denied")}, {5}, "Authorization was cancelled.", false},
        {"other codes end with the code",
         5,
         {error_code("unsupported_grant_type")},
         {5},
         "unsupported_grant_type",
         false},
        {"an interval from the page is taken up to a minute", uint64_t(1) << 31, {granted()}, {60}, "octo", true},
        {"slow_down stops at a minute",
         55,
         {error_code("slow_down"), error_code("slow_down"), granted()},
         {55, 60, 60},
         "octo",
         true},
        {"the wait ends when the code expires after fifteen minutes",
         60,
         {pending()},
         std::vector<int64_t>(15, 60),
         "The code expired — try connecting again.",
         false},
        {"ninety pending polls time out",
         0,
         {pending()},
         ninety_fives,
         "Timed out waiting for GitHub authorization.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with no account lets a failing case check that nothing was stored.
        ASSERT_TRUE(github::disconnect());
        serve({{"scripts", {{"token", c.answers}}}});
        // The default clock records every sleep and returns at once.
        clocks::ManualClock clock;
        // The poll waits before each request, so even a token granted on the first poll costs one
        // wait.
        auto got = github::poll_token("the-device-code", c.interval);
        EXPECT_EQ(seconds(clock.sleeps()), c.waits);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.outcome);
            auto account = github::keychain_get().value();
            ASSERT_TRUE(account);
            EXPECT_EQ(account->token, token);
            EXPECT_EQ(account->login, "octo");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.outcome);
            EXPECT_EQ(github::keychain_get(), std::nullopt);
        }
    }
}

TEST_F(GitHub, PollsThatTakeLongerThanTheirIntervalEndWithTheCodesLifetime)
{
    serve({{"scripts", {{"token", {pending()}}}}});
    // In Block mode each sleep waits until the test advances the clock.
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Block);
    const auto start = clocks::now();
    auto polled = std::async(std::launch::async, [] { return github::poll_token("dc", 5); });
    // Each 5-second wait is let go together with 25 seconds more: the poll
    // after it takes that long to answer.
    size_t released = 0;
    // Each newly seen sleep is released once by 30 seconds: its 5-second wait plus 25 seconds for
    // the slow poll after it.
    while (polled.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (clock.sleeps().size() > released) {
            ++released;
            clock.advance(std::chrono::seconds(30));
        }
    }
    auto got = polled.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The code expired — try connecting again.");
    // Thirty waits of thirty seconds fill the fifteen minutes; the last one
    // ends with the code, leaving no time for a poll after it.
    EXPECT_EQ(released, 30u);
    // clocks::now follows the manual clock, so exactly 900 seconds passed: 30 advances of 30.
    EXPECT_EQ(clocks::now() - start, std::chrono::seconds(900));
    size_t polls = 0;
    for (const auto& r : m_fake->requests())
        polls += r["path"] == "/login/oauth/access_token";
    // 30 waits but 29 polls, since the wait that reached 900 seconds ends the code.
    EXPECT_EQ(polls, 29u);
}

// A poll still in flight when the code's fifteen minutes are up ends with the
// code: the whole wait is bounded, the request's own time included.
TEST_F(GitHub, APollInFlightEndsWithTheCodesLifetime)
{
    // The second poll's answer drips and never finishes on its own.
    serve({{"scripts", {{"token", {pending(), {{"drip", true}}}}}}});
    // No real limit of the request's may end it first on a slow machine.
    ScopedEnv no_limit(http::limit_override_env, "600000");
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Block);
    const auto start = clocks::now();
    auto polled = std::async(std::launch::async, [] { return github::poll_token("dc", 60); });
    auto polls = [this] {
        size_t n = 0;
        for (const auto& r : m_fake->requests())
            n += r["path"] == "/login/oauth/access_token";
        return n;
    };
    // The first poll is answered "pending"; the second one's answer never
    // ends while 840 of the 900 seconds pass.
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    clock.advance(std::chrono::seconds(60));
    // Waits up to a minute of real time for the second request to reach the fake, so the clock
    // advance lands while it is in flight.
    for (int i = 0; i < 6000 && polls() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(polls(), 2u);
    clock.advance(std::chrono::seconds(780));
    // Only a guard against hanging the suite.
    ASSERT_EQ(polled.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    auto got = polled.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The code expired — try connecting again.");
    EXPECT_EQ(clocks::now() - start, std::chrono::seconds(900));
    EXPECT_EQ(polls(), 2u);
    EXPECT_EQ(github::keychain_get(), std::nullopt);
}

TEST_F(GitHub, PollSendsTheDeviceGrantAndReadsTheUserWithTheToken)
{
    serve({{"login", "mona"}});
    clocks::ManualClock clock;
    // The space in "dc 1" is form-encoded as %20, and the colons of the grant type as %3A.
    ASSERT_EQ(github::poll_token("dc 1", 5), "mona");
    auto requests = m_fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"],
              std::string("client_id=") + config::github_client_id
                  + "&device_code=dc%201&grant_type=urn%3Aietf%3Aparams%3Aoauth%"
                    "3Agrant-type%3Adevice_code");
    // The second request reads the user with the new token, the GitHub JSON media type and the
    // tallox user agent.
    EXPECT_EQ(requests[1]["path"], "/user");
    EXPECT_EQ(requests[1]["auth"], "ok");
    EXPECT_EQ(requests[1]["accept"], "application/vnd.github+json");
    EXPECT_EQ(requests[1]["user_agent"], "tallox");
}

TEST_F(GitHub, PollFailuresAfterTheToken)
{
    struct Case {
        json config;
        std::string expected; // whole message, or its start when it ends in "*"
    };
    // Failures after a token: an unreadable token answer, a user without a string login, an HTML
    // page and a status of 500, none of which stores an account.
    const Case cases[] = {
        {{{"scripts", {{"token", {{"raw", "not json"}}}}}}, "Failed to read JSON: *"},
        {{{"scripts", {{"user", {{"json", {{"id", 1}}}}}}}}, "Couldn't read your GitHub username."},
        {{{"scripts", {{"user", {{"json", {{"login", 7}}}}}}}}, "Couldn't read your GitHub username."},
        {{{"scripts", {{"user", {{"raw", "<html>"}}}}}}, "Failed to read JSON: *"},
        {{{"scripts", {{"user", {{"status", 500}, {"json", {{"login", "octo"}}}}}}}},
         "the server answered with HTTP status 500"},
    };
    for (const auto& c : cases) {
        serve(c.config);
        clocks::ManualClock clock;
        auto got = github::poll_token("dc", 5);
        ASSERT_FALSE(got) << c.expected;
        if (c.expected.ends_with("*"))
            EXPECT_TRUE(got.error().starts_with(c.expected.substr(0, c.expected.size() - 1))) << got.error();
        else
            EXPECT_EQ(got.error(), c.expected);
        // No message may carry the token, even when the failure comes after it was received.
        EXPECT_EQ(got.error().find(token), std::string::npos);
    }
}

TEST_F(GitHub, KeychainThatRefusesTheToken)
{
    serve();
    // A keychain folder below a regular file cannot be created, so the token is received but not
    // saved.
    write_file(m_dir / "not-a-folder", "");
    ScopedEnv broken("TALLOX_KEYCHAIN_DIR", (m_dir / "not-a-folder" / "kc").string());
    clocks::ManualClock clock;
    auto got = github::poll_token("dc", 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Couldn't save the GitHub token to the Keychain.");
}

TEST_F(GitHub, StatusAndDisconnect)
{
    TestApp t;
    // No item and an item that is not account JSON both read as not connected.
    EXPECT_EQ(call(t.app(), "github_status"), json(nullptr));
    ASSERT_TRUE(keychain::set("tallox-github", "token", "not an account"));
    EXPECT_EQ(call(t.app(), "github_status"), json(nullptr));
    connect("octo");
    EXPECT_EQ(call(t.app(), "github_status"), json("octo"));
    EXPECT_EQ(call(t.app(), "github_disconnect"), json(nullptr));
    // A second disconnect with nothing stored still succeeds.
    EXPECT_EQ(call(t.app(), "github_disconnect"), json(nullptr));
    EXPECT_EQ(call(t.app(), "github_status"), json(nullptr));
}

// A keychain whose items file is damaged: a failure naming it, never "not
// connected", and the push says the same.
TEST_F(GitHub, AKeychainThatCannotBeReadIsNoDisconnection)
{
    serve();
    connect("octo");
    const auto items = m_dir / "keychain" / "generic-passwords.json";
    // The single "[" damages the items file that connect just wrote.
    write_file(items, "[");
    TestApp t;
    const std::string expected = "Couldn't read the GitHub account from the Keychain: security: the keychain file "
        + items.string() + " is damaged";
    auto status = call(t.app(), "github_status");
    ASSERT_FALSE(status) << status->dump();
    EXPECT_EQ(status.error(), expected);
    write_file(t.data_dir() / "projects" / "my-app-1" / "workspace/TalloxApp/ContentView.swift", "struct V {}\n");
    auto pushed = call(t.app(), "github_push", {{"projectId", "my-app-1"}, {"name", "My App"}});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), expected);
    // The push fails on reading the account before it sends any request.
    EXPECT_TRUE(m_fake->requests().empty());
}

// The keychain refuses or never ends the removal: github_disconnect says so,
// and the account is still connected.
TEST_F(GitHub, ADisconnectTheKeychainDidNotDoIsAFailureAndTheAccountStays)
{
    connect("octo");
    TestApp t;
    // Each fault is injected only for deleting the tallox-github item; afterwards the account is
    // still there and reported.
    for (const auto& c : testing_support::keychain_faults) {
        SCOPED_TRACE(c.variable);
        auto out = testing_support::with_keychain_fault(c, "delete-generic-password:tallox-github",
                                                        [&] { return call(t.app(), "github_disconnect"); });
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Couldn't disconnect GitHub — the token is still in the Keychain: " + c.detail);
        EXPECT_EQ(call(t.app(), "github_status"), json("octo"));
    }
    // Without a fault the same disconnect succeeds, so the failures above came from the injected
    // faults alone.
    EXPECT_EQ(call(t.app(), "github_disconnect"), json(nullptr));
    EXPECT_EQ(call(t.app(), "github_status"), json(nullptr));
}

TEST_F(GitHub, FinishDeviceCommandStoresTheAccount)
{
    serve();
    TestApp t;
    clocks::ManualClock clock;
    // The command takes the device code and interval from its arguments and stores the account, so
    // the status reports it afterwards.
    auto login = call(t.app(), "github_finish_device", {{"deviceCode", "dc"}, {"interval", 0}});
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(*login, "octo");
    EXPECT_EQ(call(t.app(), "github_status"), json("octo"));
    // Interval 0 is raised to one wait of 5 seconds.
    EXPECT_EQ(seconds(clock.sleeps()), std::vector<int64_t>{5});
}
