// What a misbehaving client can make the loopback shell hold: each case
// checks that the connection is ended or refused, and that another client
// is answered meanwhile. The test build cuts idle connections and slow heads
// after 2 s and takes at most 32 connections, 4 of them kept for requests.

#include "headless_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

using headless_test::Headless;
using headless_test::read_to_end;
using headless_test::send_all;

namespace {

std::string head(const Headless& h, const std::string& request_line, bool with_key, const std::string& extra = "")
{
    return request_line + "\r\nHost: " + h.own_host() + "\r\n" + (with_key ? "X-Tallox-Key: " + h.key + "\r\n" : "")
        + extra + "\r\n";
}

// Sends up to `total` bytes of `piece` repeated; answers how many went out
// before the server stopped taking them.
size_t flood(int fd, const std::string& piece, size_t total)
{
    size_t sent = 0;
    while (sent < total && send_all(fd, piece))
        sent += piece.size();
    return sent;
}

// Whether the server has closed the connection: end of input, or a reset.
bool closed_by_server(int fd)
{
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

// Opens `n` connections that each sent `request`; the ones the server took.
std::vector<int> open_many(const Headless& h, int n, const std::string& request)
{
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = h.connect();
        if (fd >= 0 && send_all(fd, request))
            fds.push_back(fd);
        else if (fd >= 0)
            ::close(fd);
    }
    return fds;
}

void close_all(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// After clients left, their places come free: 24 new event streams fit
// beside another client's answer (the old 24 would leave only 8).
bool places_come_free(const Headless& h)
{
    std::string stream = head(h, "GET /__events HTTP/1.1", true);
    for (int attempt = 0; attempt < 150; ++attempt) {
        auto fds = open_many(h, 24, stream);
        bool all = fds.size() == 24;
        for (int fd : fds) {
            char buffer[16];
            all = all && ::recv(fd, buffer, sizeof buffer, 0) > 0; // the answer's head
        }
        all = all && h.answers();
        close_all(fds);
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

struct Case {
    const char* what;
    std::function<void(const Headless&)> check;
};

const Case cases[] = {
    {"a request line without end",
     [](const Headless& h) {
         int fd = h.connect();
         send_all(fd, "GET /");
         EXPECT_TRUE(h.answers());
         EXPECT_LT(flood(fd, std::string(64 * 1024, 'a'), 64u << 20), 64u << 20);
         ::close(fd);
     }},
    {"a header longer than 8 KiB",
     [](const Headless& h) {
         for (size_t size : {9u * 1024, 40u * 1024}) {
             int fd = h.connect();
             send_all(fd, head(h, "GET / HTTP/1.1", false, "X-Long: " + std::string(size, 'a') + "\r\n"));
             EXPECT_TRUE(read_to_end(fd).starts_with("HTTP/1.1 431")) << size;
             ::close(fd);
         }
     }},
    {"a declared body over 256 MiB",
     [](const Headless& h) {
         int fd = h.connect();
         send_all(fd, head(h, "POST /__invoke HTTP/1.1", true, "Content-Length: 268435457\r\n") + "{");
         EXPECT_TRUE(read_to_end(fd).starts_with("HTTP/1.1 413"));
         ::close(fd);
     }},
    {"a keyless body",
     [](const Headless& h) {
         int fd = h.connect();
         send_all(fd, head(h, "POST /__invoke HTTP/1.1", false, "Content-Length: 1073741824\r\n"));
         send_all(fd, std::string(1024, ' '));
         char buffer[13] = {};
         ASSERT_EQ(::recv(fd, buffer, 12, 0), 12);
         EXPECT_STREQ(buffer, "HTTP/1.1 403");
         EXPECT_TRUE(h.answers());
         EXPECT_LT(flood(fd, std::string(64 * 1024, ' '), 64u << 20), 64u << 20);
         ::close(fd);
     }},
    {"a chunked body over 256 MiB",
     [](const Headless& h) {
         int fd = h.connect();
         send_all(fd, head(h, "POST /__invoke HTTP/1.1", true, "Transfer-Encoding: chunked\r\n"));
         std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
         EXPECT_TRUE(h.answers());
         // Refused as it passes the limit: the rest is never taken.
         size_t sent = flood(fd, chunk, 300u * chunk.size());
         std::string answer = read_to_end(fd);
         EXPECT_LT(sent, 290u * chunk.size());
         EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 40);
         EXPECT_TRUE(answer.ends_with("\r\n\r\nrequest body too large\n")) << answer;
         ::close(fd);
     }},
    {"heads trickling a byte at a time",
     [](const Headless& h) {
         std::string request = head(h, "GET / HTTP/1.1", false);
         std::vector<int> fds = open_many(h, 16, "G");
         ASSERT_EQ(fds.size(), 16u);
         std::vector<bool> cut(fds.size(), false);
         size_t remaining = fds.size();
         for (size_t i = 1; remaining > 0 && i < 1000; ++i) {
             for (size_t k = 0; k < fds.size(); ++k)
                 if (!cut[k] && !send_all(fds[k], request.substr(i % request.size(), 1)))
                     cut[k] = true, --remaining;
             EXPECT_TRUE(h.answers());
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         EXPECT_EQ(remaining, 0u);
         close_all(fds);
     }},
    {"idle connections",
     [](const Headless& h) {
         std::vector<int> fds = open_many(h, 16, "");
         EXPECT_TRUE(h.answers());
         for (int fd : fds)
             EXPECT_TRUE(closed_by_server(fd));
         close_all(fds);
     }},
    {"event streams whose clients left",
     [](const Headless& h) {
         std::vector<int> fds = open_many(h, 24, head(h, "GET /__events HTTP/1.1", true));
         ASSERT_EQ(fds.size(), 24u);
         EXPECT_TRUE(h.answers());
         close_all(fds);
         EXPECT_TRUE(places_come_free(h));
     }},
    {"more connections sending nothing than there are places",
     [](const Headless& h) {
         // Before their head time runs out, the page and a command are
         // answered: the oldest of them make room.
         std::vector<int> fds = open_many(h, 48, "");
         EXPECT_TRUE(h.answers());
         auto page = h.client().Get("/", {{"Host", h.own_host()}});
         ASSERT_TRUE(page);
         EXPECT_EQ(page->status, 200);
         close_all(fds);
     }},
    {"more event streams than there are places",
     [](const Headless& h) {
         std::vector<int> fds = open_many(h, 48, head(h, "GET /__events HTTP/1.1", true));
         ASSERT_EQ(fds.size(), 48u);
         EXPECT_TRUE(h.answers());
         auto page = h.client().Get("/", {{"Host", h.own_host()}});
         ASSERT_TRUE(page);
         EXPECT_EQ(page->status, 200);
         close_all(fds);
         EXPECT_TRUE(places_come_free(h));
     }},
    {"async commands whose clients left",
     [](const Headless& h) {
         std::string body = R"({"cmd":"__test_hold","args":{}})";
         std::vector<int> fds = open_many(
             h, 24,
             head(h, "POST /__invoke HTTP/1.1", true, "Content-Length: " + std::to_string(body.size()) + "\r\n")
                 + body);
         ASSERT_EQ(fds.size(), 24u);
         EXPECT_TRUE(h.answers());
         close_all(fds);
         EXPECT_TRUE(places_come_free(h));
         EXPECT_EQ(h.invoke("__test_release", json::object())["ok"], true);
     }},
};

} // namespace

TEST(HeadlessBounds, MisbehavingClientsAreCutWhileOthersAreAnswered)
{
    Headless h;
    ASSERT_NE(h.port, 0) << h.first_line;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(h);
        EXPECT_TRUE(h.running());
        EXPECT_TRUE(h.answers());
    }
}
