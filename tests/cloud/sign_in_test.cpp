/*
 * Tests the browser sign-in, first through the callback parsing, challenge and page helpers called
 * directly, then with whole sign-ins against the fake backend and the loopback listener on
 * cloud::callback_port. In the fixture, start runs cloud::do_sign_in on another thread and polls
 * opened() until the browser launch is recorded. authorize follows that address at the fake and
 * takes the callback path from its 302 Location. visit then plays the browser's request to the
 * listener. Timeouts are driven with a ManualClock, exchange failures by scripting the fake's
 * token:pkce route, and port_free checks that the listener has closed.
 */
#include "cloud_env.h"

#include "cloud/cloud_texts.h"
#include "cloud/sign_in.h"
#include "platform/clocks.h"
#include "platform/keychain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

using namespace cloud_test;
using namespace std::chrono_literals;

namespace {

// A browser's side of the loopback callback: connects, sends the parts (a
// pause between them), and reads whatever comes back until the server closes.
std::string visit(const std::vector<std::string>& parts)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(cloud::callback_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When nothing listens, the visit answers "not connected", which no expected page equals, so
    // the failing test shows why.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "not connected";
    }
    // Whatever listens, the visit ends: a guard against a hang, not a measure.
    timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    // Parts after the first go out 50 ms apart so they reach the listener as separate reads.
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(50ms);
        (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
    }
    std::string reply;
    char buffer[4096];
    // Reads until the server closes (recv gives 0) or the receive guard expires or fails (recv
    // gives −1).
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

// SO_REUSEADDR lets the bind succeed over a connection left in TIME_WAIT by a closed listener, so
// only a live listener counts as busy.
bool port_free()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(cloud::callback_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

} // namespace

TEST(SignInCallback, FindsTheCodeAsSentOnTheFirstLine)
{
    struct Case {
        std::string request;
        std::optional<std::string> code;
    };
    // The code is taken only from the query on the request line and is left percent-encoded. A
    // repeated "HTTP/1.1" is ignored, "codex" is not "code", and the value stops at '?', so
    // "z?more" gives "z". An empty value, a code only in a header, and an empty request give none.
    const Case cases[] = {
        {"GET /auth/callback?code=abc&state=x HTTP/1.1\r\nHost: x\r\n\r\n", "abc"},
        {"GET /auth/callback?code=abc HTTP/1.1\r\n", "abc"},
        {"GET /anything?state=x&code=a%2Bb HTTP/1.1\r\n", "a%2Bb"},
        {"GET /auth/callback?code=abc HTTP/1.1 HTTP/1.1\r\n", "abc"},
        {"GET /auth/callback?error=access_denied HTTP/1.1\r\n", std::nullopt},
        {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
        {"GET /auth/callback?codex=1&code=z?more HTTP/1.1\r\n", "z"},
        {"GET /auth/callback?code= HTTP/1.1\r\n", std::nullopt},
        {"GET /auth/callback HTTP/1.1\r\nReferer: /x?code=stolen\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cloud::code_from_request(c.request), c.code) << c.request;
}

TEST(SignInCallback, ChallengeIsTheVerifiersUrlSafeDigest)
{
    // Worked out apart from the code: SHA-256, then URL-safe base64 with
    // no padding (this digest has a '-' in it).
    EXPECT_EQ(cloud::code_challenge("dBjftJeZ4CVP-mJ0kzVAqH6uUOYY5tqhV0T6uNp4b0k"),
              "gKgyOgYKlmJyO1UnrnUXmOCG04gT01AYz7Bv-vBJUVA");
}

TEST(SignInCallback, ResponsePageIsExactAndCountsBytes)
{
    const std::string body = "<html><body style='font-family:-apple-system;text-align:center;padding-top:64px;"
                             "color:#0c0c0c'><h2>Waiting for sign-in…</h2></body></html>";
    EXPECT_EQ(body.size(), 140u); // the ellipsis is three bytes
    // Header lines end in CRLF, and a blank line separates them from the body, whose byte count is
    // the Content-Length.
    EXPECT_EQ(
        cloud::response_page("Waiting for sign-in…"),
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 140\r\nConnection: close\r\n\r\n"
            + body);
}

class SignIn : public CloudTest {
protected:
    // These tests need the fixed port (ctest runs them one at a time); a
    // program outside the tests that holds it is named, not waited for.
    void SetUp() override
    {
        if (!port_free())
            GTEST_FAIL() << "Port 8765 is busy: another program listens on it, so the sign-in tests cannot run.";
    }

    // Starts a sign-in and waits until the browser was opened; answers the
    // address it was opened on.
    std::string start(const std::string& provider = "apple", cloud::SignInOptions options = {})
    {
        // The provider and options are captured by value, so the thread does not depend on the
        // caller's arguments.
        m_result = std::async(std::launch::async, [provider, options] { return cloud::do_sign_in(provider, options); });
        // Polls every 5 ms up to 2000 times, about ten seconds. Element [0] of the first recorded
        // launch is the address, and "" means the browser never opened.
        for (int i = 0; i < 2000 && opened().empty(); ++i)
            std::this_thread::sleep_for(5ms);
        return opened().empty() ? "" : opened().front()[0].get<std::string>();
    }

    // Follows the authorisation address at the fake as a browser would and
    // answers the loopback callback's path.
    std::string authorize(const std::string& address)
    {
        httplib::Client client(fake().url());
        // The fake is asked for the path part of the address, that is, the address minus the
        // fake's base URL.
        auto res = client.Get(address.substr(fake().url().size()));
        if (!res || res->status != 302)
            return "";
        std::string location = res->get_header_value("Location");
        const std::string origin = "http://127.0.0.1:8765";
        // Only a Location on the loopback origin yields a path. Any other answer gives "", which
        // the callers assert against.
        return location.rfind(origin, 0) == 0 ? location.substr(origin.size()) : "";
    }

    std::future<Result<cloud::User>> m_result;
};

TEST_F(SignIn, AWholeSignInStoresTheSessionAndAnswersTheUserWithAvatar)
{
    serve({{"users", {{"user-7", {{"email", "Grace@Example.com"}}}}}});
    auto address = start("apple");
    // rfind with position 0 checks a prefix: provider, the encoded loopback redirect, then the
    // challenge.
    ASSERT_EQ(address.rfind(fake().url()
                                + "/auth/v1/authorize?provider=apple&redirect_to="
                                  "http%3A%2F%2F127.0.0.1%3A8765%2Fauth%2Fcallback&code_challenge=",
                            0),
              0u)
        << address;
    EXPECT_TRUE(address.ends_with("&code_challenge_method=s256"));
    auto callback = authorize(address);
    ASSERT_FALSE(callback.empty());
    auto page = visit({"GET " + callback + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n"});
    EXPECT_EQ(page, cloud::response_page("Signed in to tallox — you can close this tab."));
    auto user = m_result.get();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->id, "user-7");

    // The fake checked the verifier against the challenge before it answered.
    auto session = cloud::load_session().value();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user.id, "user-7");
    EXPECT_FALSE(session->access_token.empty());
    EXPECT_GT(session->expires_at, 0);
    // The listener is closed once sign-in returns.
    EXPECT_TRUE(port_free());

    auto shown = call(m_app.app(), "current_user");
    ASSERT_TRUE(shown);
    // The stored session has no avatar, but the shown user gets one derived from the email.
    EXPECT_TRUE((*shown)["user_metadata"]["avatar_url"].get<std::string>().starts_with("https://avatars.test/avatar/"));
}

TEST_F(SignIn, ThroughTheCommandTheAnswerHasTheAvatarFilled)
{
    serve();
    std::promise<Result<json>> answer;
    // The command blocks until the callback arrives, so it runs on its own thread while the test
    // plays the browser.
    std::thread page([&] { answer.set_value(call(m_app.app(), "sign_in", {{"provider", "apple"}})); });
    for (int i = 0; i < 2000 && opened().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(opened().empty());
    visit({"GET " + authorize(opened().front()[0]) + " HTTP/1.1\r\n\r\n"});
    page.join();
    auto user = answer.get_future().get();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ((*user)["id"], "user-1");
    EXPECT_TRUE((*user)["user_metadata"]["avatar_url"].get<std::string>().starts_with("https://avatars.test/"));
}

TEST_F(SignIn, RequestsWithoutACodeGetTheWaitingPageAndTheWaitGoesOn)
{
    serve();
    cloud::SignInOptions options;
    // A short read limit lets each silent or useless visit be answered quickly.
    options.read_limit = 300ms;
    auto address = start("apple", options);
    auto callback = authorize(address);
    ASSERT_FALSE(callback.empty());
    const std::string waiting = cloud::response_page("Waiting for sign-in…");
    // Each of these visits carries no usable code. Each gets the waiting page, and the listener
    // keeps waiting for a real one.
    const std::vector<std::vector<std::string>> visits = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n"},
        {"GET /auth/callback?error=access_denied HTTP/1.1\r\n\r\n"},
        {},                                                                       // connects and sends nothing
        {"GET /auth/callback?x=" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"}, // 5 KB, no code in the first 4 KB
        {"GET /auth/callback?state=\xff\xfe HTTP/1.1\r\n\r\n"},                   // not UTF-8
    };
    for (const auto& parts : visits)
        EXPECT_EQ(visit(parts), waiting) << (parts.empty() ? "nothing" : parts[0].substr(0, 40));
    // A request split over two packets still signs in.
    auto split = "GET " + callback + " HTTP/1.1\r\n\r\n";
    // Split at byte 20, the request line arrives in two pieces and must be joined before the code
    // is read.
    EXPECT_EQ(visit({split.substr(0, 20), split.substr(20)}),
              cloud::response_page("Signed in to tallox — you can close this tab."));
    auto user = m_result.get();
    ASSERT_TRUE(user) << user.error();
}

TEST_F(SignIn, SilentConnectionsNeverKeepTheBrowserWaiting)
{
    serve();
    cloud::SignInOptions options;
    options.read_limit = 10min; // served one after another, six would hold the callback an hour
    auto callback = authorize(start("apple", options));
    ASSERT_FALSE(callback.empty());
    std::vector<int> silent;
    // Six connections are opened and left silent before the real visit. The real callback must
    // still be answered well inside the hang guard, so silent ones are not served one after
    // another ahead of it.
    for (int i = 0; i < 6; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(cloud::callback_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    EXPECT_EQ(visit({"GET " + callback + " HTTP/1.1\r\n\r\n"}),
              cloud::response_page("Signed in to tallox — you can close this tab."));
    ASSERT_EQ(m_result.wait_for(60s), std::future_status::ready); // a hang guard
    auto user = m_result.get();
    ASSERT_TRUE(user) << user.error();
    for (int fd : silent)
        ::close(fd);
}

TEST_F(SignIn, GivesUpAfterThreeHundredSecondsOfWaiting)
{
    serve();
    clocks::ManualClock clock; // sleeps pass at once in virtual time
    auto address = start();
    ASSERT_FALSE(address.empty());
    auto result = m_result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Sign-in was cancelled or timed out.");
    auto sleeps = clock.sleeps();
    ASSERT_FALSE(sleeps.empty());
    for (auto s : sleeps)
        EXPECT_EQ(s, std::chrono::duration_cast<clocks::Duration>(200ms));
    // All sleeps are 200 ms, and 1500 of them make 1500 × 0.2 s = 300 s, the give-up point.
    EXPECT_EQ(sleeps.size(), 1500u);
    EXPECT_TRUE(port_free());
}

// The port is held by our own waiting sign-in, not busy: a second press
// opens the browser on the same address again, and both end with the one
// code the browser brings back.
TEST_F(SignIn, ASecondSignInWhileOneWaitsJoinsItsWait)
{
    serve();
    auto address = start();
    ASSERT_FALSE(address.empty());
    // A second press while the first one is still waiting on the port.
    auto second = std::async(std::launch::async, [] { return cloud::do_sign_in("apple"); });
    for (int i = 0; i < 2000 && opened().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(opened().size(), 2u) << "the browser opened again";
    // The reopened address is the same one, challenge included, so the one code the browser brings
    // back serves both presses.
    EXPECT_EQ(opened()[1][0], address);

    visit({"GET " + authorize(address) + " HTTP/1.1\r\n\r\n"});
    auto first = m_result.get();
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready); // a hang guard
    auto joined = second.get();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->id, first->id);
    auto routes = fake().routes();
    // A single code exchange happened, so both results come from one token answer.
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "token:pkce"), 1);
    EXPECT_TRUE(port_free());

    // Once it has ended, the next sign-in waits afresh with a challenge of its own.
    auto next = std::async(std::launch::async, [] { return cloud::do_sign_in("apple"); });
    for (int i = 0; i < 2000 && opened().size() < 3; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(opened().size(), 3u);
    auto again = opened()[2][0].get<std::string>();
    // A different address means a fresh challenge for the new wait.
    EXPECT_NE(again, address);
    visit({"GET " + authorize(again) + " HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(next.get());
}

// A wait that ends without a code fails every press that joined it, and
// leaves the port free.
TEST_F(SignIn, AJoinedWaitThatTimesOutFailsBothPresses)
{
    serve();
    clocks::ManualClock clock(clocks::ManualClock::Sleeps::Block); // the wait holds until the test moves time
    auto address = start();
    ASSERT_FALSE(address.empty());
    auto second = std::async(std::launch::async, [] { return cloud::do_sign_in("apple"); });
    for (int i = 0; i < 2000 && opened().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(opened().size(), 2u);
    // Moving the clock 301 s passes the 300-second limit and ends the shared wait for both
    // presses.
    clock.advance(301s);
    auto first = m_result.get();
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    auto joined = second.get();
    ASSERT_FALSE(first);
    ASSERT_FALSE(joined);
    EXPECT_EQ(first.error(), "Sign-in was cancelled or timed out.");
    EXPECT_EQ(joined.error(), first.error());
    EXPECT_TRUE(port_free());
}

TEST_F(SignIn, ABusyPortFailsAtOnceAndOpensNothing)
{
    serve();
    // The test itself binds and listens on the port. do_sign_in must fail at once, without opening
    // the browser.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(cloud::callback_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto result = cloud::do_sign_in("apple");
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Port 8765 is busy — close whatever uses it and try again.");
    EXPECT_TRUE(opened().empty());
}

TEST_F(SignIn, AFailedExchangeSaysWhyAndKeepsTheEarlierSession)
{
    struct Case {
        json answer;
        std::string message_start;
    };
    // The cases are an error answer with a 400 status, a body that is not JSON, a record missing
    // user, a record repeating user, and a dropped connection. The last is checked only for a
    // non-empty message.
    const Case cases[] = {
        {{{"status", 400}, {"raw", "{\"error\":\"bad_code_verifier\"}"}}, "Sign-in failed: bad_code_verifier"},
        {{{"raw", "not json"}}, "parse error at line 1"},
        {{{"json", {{"access_token", "a"}, {"refresh_token", "r"}}}}, "missing field `user`"},
        {{{"raw", "{\"access_token\":\"a\",\"user\":{\"id\":\"u\"},\"user\":{\"id\":\"v\"}}"}}, "duplicate field"},
        {{{"drop", true}}, ""},
    };
    for (const auto& c : cases) {
        serve({{"scripts", {{"token:pkce", {c.answer}}}}});
        // A session is seeded first so the test can show a failed exchange leaves it untouched.
        sign_in_seeded();
        auto before = keychain::get(cloud::session_service, cloud::session_account);
        auto callback = authorize(start());
        visit({"GET " + callback + " HTTP/1.1\r\n\r\n"});
        auto result = m_result.get();
        ASSERT_FALSE(result) << c.answer.dump();
        EXPECT_TRUE(result.error().starts_with(c.message_start)) << result.error();
        EXPECT_FALSE(result.error().empty());
        EXPECT_EQ(keychain::get(cloud::session_service, cloud::session_account), before);
        std::filesystem::remove(m_dir / "open.log");
    }
}

TEST_F(SignIn, TheProviderNameCannotAddParameters)
{
    serve();
    // The provider value is percent-encoded, so its & and = stay inside provider= and add no
    // second redirect_to.
    auto address = start("apple&redirect_to=https://evil.example");
    EXPECT_NE(address.find("provider=apple%26redirect_to%3Dhttps%3A%2F%2Fevil.example&redirect_to=http%3A%2F%2F127"),
              std::string::npos)
        << address;
    // The fake's strict query check accepts it: one provider, one redirect.
    auto callback = authorize(address);
    ASSERT_FALSE(callback.empty());
    visit({"GET " + callback + " HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(m_result.get());
}
