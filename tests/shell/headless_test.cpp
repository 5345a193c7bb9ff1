/*
 * Starts a fresh test build of the loopback shell for each test through the Headless fixture, then
 * checks it from outside over HTTP: the page and its headers, the command envelope, chunked and
 * very large bodies, Brotli negotiation, refusal of requests lacking the key or coming from
 * another host or origin, malformed bodies, event order, the link opener's schemes, serialized
 * sync commands, Stop during a held lane, and a clean exit on SIGTERM. Each test owns its own
 * server process and private HOME, so settings start empty. Where the HTTP client would hide what
 * matters, raw bytes are written and read over a plain socket.
 */
#include "headless_fixture.h"

#include "shell/assets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using headless_test::Headless;

TEST(Headless, PrintsItsAddressAndServesThePageWithItsPolicy)
{
    Headless h;
    ASSERT_NE(h.port, 0) << h.first_line;
    // None of the fixture's headers are sent, so the page itself needs no key.
    auto res = h.client().Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<div id=\"root\">"), std::string::npos);
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    // Without Access-Control-Allow-Origin, browsers keep scripts from other origins from reading
    // the answer.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST(Headless, InvokeAnswersEnvelopes)
{
    Headless h;
    EXPECT_EQ(h.invoke("__test_echo", {{"value", {{"a", 1}}}}), (json{{"ok", true}, {"value", {{"a", 1}}}}));
    // invoke only returns the envelope on status 200, so these errors are also answered with 200,
    // just with ok false.
    EXPECT_EQ(h.invoke("nope", json::object()), (json{{"ok", false}, {"error", "unknown command `nope`"}}));
    EXPECT_EQ(h.invoke("__test_echo", json::object())["error"],
              "invalid args `value` for command `__test_echo`: command "
              "__test_echo missing required key value");
}

// A body without a length, in chunks whose sum spans several of the
// server's pieces, reaches the command whole.
TEST(Headless, ChunkedBodiesArriveWhole)
{
    // The idle setting is raised to 300 for this long, slow send.
    Headless h({}, {{"TALLOX_TEST_IDLE_SECONDS", "300"}});
    std::string value;
    // Appends counters until the value reaches 3 MiB (3145728 bytes), so the body spans many
    // chunks.
    for (size_t i = 0; value.size() < (3u << 20); ++i)
        value += std::to_string(i) + ",";
    std::string body = json{{"cmd", "__test_echo"}, {"args", {{"value", value}}}}.dump();
    int fd = h.connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(headless_test::send_all(fd,
                                        "POST /__invoke HTTP/1.1\r\nHost: " + h.own_host() + "\r\nX-Tallox-Key: "
                                            + h.key + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"));
    // 307207 bytes per chunk, an odd size so chunk edges fall at no round offset. Just over 3 MiB
    // of body makes about 11 chunks.
    constexpr size_t chunk = 300 * 1024 + 7;
    char size[32];
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string piece = body.substr(at, chunk);
        // The chunk size is written in hex: 307207 becomes "4b007", and the last, shorter piece
        // gets its own size.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ASSERT_TRUE(headless_test::send_all(fd, size + piece + "\r\n"));
    }
    // A zero-size chunk ends the body. Connection: close makes the server close the connection
    // once it has answered, which is what lets read_to_end return.
    ASSERT_TRUE(headless_test::send_all(fd, "0\r\n\r\n"));
    std::string answer = headless_test::read_to_end(fd);
    ::close(fd);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
    auto at = answer.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    // The JSON after the blank line must equal the echo exactly, which proves every chunk was
    // joined in order.
    EXPECT_EQ(json::parse(answer.substr(at + 4)), (json{{"ok", true}, {"value", value}}));
}

namespace {

// The process's resident memory in KiB, from /proc/PID/status.
long resident_kb(pid_t pid)
{
    // Returns -1 when no VmRSS line is found. atol skips the spaces after the colon and stops at "
    // kB".
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

// What large answers used is kept while they come, and goes back to the
// system once they stop (the test build waits a second for that).
TEST(Headless, MemoryOfLargeAnswersGoesBackOnceTheyStop)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory in quarantine and never
    // hands it to the C library's trim: only the main build can tell.
    GTEST_SKIP() << "memory is measured in the unsanitized build";
#endif
    Headless h({}, {{"TALLOX_TEST_IDLE_SECONDS", "300"}});
    ASSERT_TRUE(h.answers());
    // Taken after one request has been answered, so what start-up and a first answer hold counts
    // as idle.
    const long idle = resident_kb(h.pid());
    ASSERT_GT(idle, 0);
    // Sent and read as raw bytes: the point is the server's memory.
    const std::string body = R"({"cmd":"__test_echo","args":{"value":")" + std::string(40u << 20, 'a') + R"("}})";
    const std::string head = "POST /__invoke HTTP/1.1\r\nHost: " + h.own_host() + "\r\nX-Tallox-Key: " + h.key
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        int fd = h.connect();
        ASSERT_TRUE(headless_test::send_all(fd, head) && headless_test::send_all(fd, body));
        std::string answer = headless_test::read_to_end(fd);
        ::close(fd);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
        EXPECT_GT(answer.size(), 40u << 20);
    }
    // Allows 30 MiB above idle, less than one body, so still holding a single copy of a body fails
    // the check.
    const long bound = idle + 30 * 1024;
    long now = resident_kb(h.pid());
    // Polls every 50 ms for up to 30 s, since the test build gives the memory back only after a
    // delay.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         now > bound && std::chrono::steady_clock::now() < until; now = resident_kb(h.pid()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(now, bound) << "idle " << idle << " KiB";
}

TEST(Headless, AssetsGoOutAsStoredWhereBrotliIsAcceptedAndPlainOtherwise)
{
    Headless h;
    const assets::Entry* index = assets::resolve("/");
    ASSERT_TRUE(index);
    // The bytes as stored, compressed. plain is what a client that does not accept br must
    // receive.
    std::string stored(reinterpret_cast<const char*>(index->data), index->size);
    std::string plain = *assets::decompress(*index);
    struct Case {
        const char* accept; // nullptr: no header
        bool brotli;
    };
    // Brotli counts as accepted with q=0.5 and in upper case, and is refused with q=0 or when
    // absent.
    const Case cases[] = {
        {"gzip, deflate, br", true}, {"br;q=0.5, gzip", true}, {"BR", true},
        {"gzip, deflate", false},    {"br;q=0", false},        {nullptr, false},
    };
    for (int round = 0; round < 2; ++round) { // the second round is served from what the first kept
        for (const auto& c : cases) {
            httplib::Headers headers;
            if (c.accept)
                headers.emplace("Accept-Encoding", c.accept);
            auto client = h.client();
            client.set_decompress(false); // neither adds Accept-Encoding nor unpacks
            auto res = client.Get("/", headers);
            ASSERT_TRUE(res) << c.accept;
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->get_header_value("Content-Encoding"), c.brotli ? "br" : "") << c.accept;
            // Checked both ways: exactly the stored bytes with br, exactly the decompressed bytes
            // without it.
            EXPECT_EQ(res->body == stored, c.brotli) << c.accept;
            EXPECT_EQ(res->body == plain, !c.brotli) << c.accept;
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
            // Vary: Accept-Encoding keeps a cache from giving a br body to a client that did not
            // accept it.
            EXPECT_NE(res->get_header_value("Vary").find("Accept-Encoding"), std::string::npos);
        }
    }
}

TEST(Headless, RequestsWithoutTheKeyOrFromElsewhereAreRefused)
{
    Headless h;
    // If any refused request ran, the server would print REACHED, which is looked for in its
    // output at the end.
    std::string body = json{{"cmd", "__test_report"}, {"args", {{"text", "REACHED"}}}}.dump();
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string query = "";
    };
    // Copies the valid headers and adds one more, so the second key or host sits beside a valid
    // one in the multimap.
    auto with = [&](const char* name, std::string value) {
        auto x = h.headers();
        x.emplace(name, value);
        return x;
    };
    const Case cases[] = {
        {"no key", {{"Host", h.own_host()}}},
        {"wrong key", {{"X-Tallox-Key", std::string(64, '0')}, {"Host", h.own_host()}}},
        {"key in the query only", {{"Host", h.own_host()}}, "?k=" + h.key},
        {"key in the query too", h.headers(), "?k=" + h.key},
        {"two keys", with("X-Tallox-Key", std::string(64, '0'))},
        {"foreign host", h.headers("evil.example:" + std::to_string(h.port))},
        {"localhost host", h.headers("localhost:" + std::to_string(h.port))},
        {"host without port", h.headers("127.0.0.1")},
        {"two hosts", with("Host", "evil.example")},
        {"foreign origin", with("Origin", "http://evil.example")},
        {"null origin", with("Origin", "null")},
        {"origin on localhost", with("Origin", "http://localhost:" + std::to_string(h.port))},
    };
    for (const auto& c : cases) {
        // Both POST routes and the event stream are checked for every case.
        for (const char* path : {"/__invoke", "/__open"}) {
            auto res = h.client().Post(path + c.query, c.headers, body, "application/json");
            ASSERT_TRUE(res) << c.what;
            EXPECT_EQ(res->status, 403) << c.what << " " << path;
        }
        auto events = h.client().Get("/__events" + c.query, c.headers);
        ASSERT_TRUE(events) << c.what;
        EXPECT_EQ(events->status, 403) << c.what;
        EXPECT_TRUE(h.answers()) << c.what;
    }
    // An Origin naming the server's own address is accepted, so it is only other origins that are
    // refused.
    auto ok = h.client().Post("/__invoke", with("Origin", "http://" + h.own_host()),
                              json{{"cmd", "__test_echo"}, {"args", {{"value", 1}}}}.dump(), "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // The server is stopped first because output() reads until the child's standard output closes.
    h.stop();
    EXPECT_EQ(h.output().find("REACHED"), std::string::npos);
}

TEST(Headless, MalformedBodiesGetAClearErrorAndRunNothing)
{
    Headless h;
    // A NUL ends nothing: the request before it does not run either.
    const std::string set_team = R"({"cmd":"set_device_team","args":{"teamId":"NUL"}})";
    // Covers an empty body, a truncated body, an array, a cmd that is not a string, a missing cmd,
    // and a valid request followed by a NUL, alone or with another request after it.
    for (const std::string& body :
         {std::string(""), std::string("{"), std::string("[]"), std::string("{\"cmd\": 5}"),
          std::string("{\"args\": {}}"), set_team + std::string(1, '\0'), set_team + std::string(1, '\0') + set_team}) {
        auto res = h.client().Post("/__invoke", h.headers(), body, "application/json");
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, 400) << body;
        auto answer = json::parse(res->body);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
    json settings = h.invoke("get_settings", json::object());
    // An empty device team shows that neither of the NUL bodies ran set_device_team.
    EXPECT_EQ(settings["value"].value("device_team_id", ""), "") << settings.dump();
}

TEST(Headless, EventsStreamInEmitOrder)
{
    Headless h;
    ASSERT_NE(h.port, 0) << h.first_line;
    std::string received;
    // subscribed is set once the response head arrives. ended also covers a stream that fails to
    // open, so the wait below cannot hang.
    std::atomic<bool> subscribed = false, ended = false;
    std::thread reader([&] {
        auto c = h.client();
        c.Get(
            "/__events", h.headers(),
            [&](const httplib::Response&) {
                subscribed = true;
                return true;
            },
            [&](const char* data, size_t size) {
                received.append(data, size);
                // Returning false after the third newline stops the read, which ends Get and the
                // thread.
                return std::count(received.begin(), received.end(), '\n') < 3;
            });
        ended = true;
    });
    // A stream that never opens ends the reader instead.
    while (!subscribed && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Events are emitted only after the stream is open, and each invoke waits for its answer, so
    // the emit order is 1, 2, 3.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(h.invoke("__test_emit", {{"event", "tallox-progress"}, {"payload", {{"n", i}}}})["ok"], true);
    reader.join();
    EXPECT_EQ(received,
              "{\"event\":\"tallox-progress\",\"payload\":{\"n\":1}}\n"
              "{\"event\":\"tallox-progress\",\"payload\":{\"n\":2}}\n"
              "{\"event\":\"tallox-progress\",\"payload\":{\"n\":3}}\n");
}

TEST(Headless, LinkOpenerAllowsOnlyWebMailAndPhone)
{
    Headless h;
    // A failed request gives null JSON, whose ok is null, so it fails both checks.
    auto open = [&](const std::string& url) {
        auto res = h.client().Post("/__open", h.headers(), json{{"url", url}}.dump(), "application/json");
        return res ? json::parse(res->body) : json();
    };
    EXPECT_EQ(open("https://example.com/a?b=c")["ok"], true);
    for (const char* bad :
         {"file:///etc/passwd", "javascript:alert(1)", "tallox://localhost/", "-a Calculator", "ftp://x"})
        EXPECT_EQ(open(bad)["ok"], false) << bad;
    // The fixture points TALLOX_OPEN_LOG at this file. Only the allowed URL may appear in it.
    auto log = testing_support::read_file(h.m_home / "open.log");
    EXPECT_NE(log.find("https://example.com/a?b=c"), std::string::npos);
    EXPECT_EQ(log.find("passwd"), std::string::npos);
}

TEST(Headless, SyncCommandsSentAtOnceRunOneAtATime)
{
    Headless h;
    // Each call rewrites the whole settings file; run side by side, one
    // would overwrite the other's team with an older copy.
    std::vector<std::thread> senders;
    // Twenty threads, ten for each command, all writing the settings at the same time.
    for (int i = 0; i < 10; ++i) {
        senders.emplace_back([&h, i] {
            h.invoke("set_settings", {{"teamId", "TEAM" + std::to_string(i)}, {"bundlePrefix", "com.example"}});
        });
        senders.emplace_back([&h, i] { h.invoke("set_device_team", {{"teamId", "DEV" + std::to_string(i)}}); });
    }
    for (auto& t : senders)
        t.join();
    json settings = h.invoke("get_settings", json::object());
    ASSERT_EQ(settings["ok"], true) << settings.dump();
    // Which thread's number wins is not fixed. The check is that both fields and the prefix
    // survive together.
    EXPECT_TRUE(settings["value"].value("team_id", "").starts_with("TEAM")) << settings.dump();
    EXPECT_TRUE(settings["value"].value("device_team_id", "").starts_with("DEV")) << settings.dump();
    EXPECT_EQ(settings["value"].value("bundle_prefix", ""), "com.example");
}

// Stop only cancels, so it runs at once: a slow command on the lane does not
// keep the run going. The lane's command holds it until the run has ended,
// so with Stop queued behind it the order would be the other way round.
TEST(Headless, StopEndsTheRunWhileASlowLaneCommandRuns)
{
    Headless h;
    const json project = {{"projectId", "stop-at-once"}};
    json run, held;
    std::thread running([&] { run = h.invoke("__test_run", project); });
    std::thread holding([&] { held = h.invoke("__test_hold_lane", project); });
    // Waits for this line on the server's output, so stop_build is sent only once the lane is
    // taken.
    EXPECT_EQ(h.read_line(), "LANE HELD");
    EXPECT_EQ(h.invoke("stop_build", project), (json{{"ok", true}, {"value", nullptr}}));
    holding.join();
    running.join();
    // The lane command saw the run end while it still held the lane, which means Stop did not wait
    // behind it.
    EXPECT_EQ(held, (json{{"ok", true}, {"value", "run ended"}}));
    EXPECT_EQ(run["ok"], true) << run.dump();
}

TEST(Headless, EndsOnSigterm)
{
    Headless h;
    // stop() sends SIGTERM and waits for the process, so exit status 0 means the server shut down
    // in order.
    int status = h.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
