#include "platform/http.h"
#include "platform/tasks.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

// A line break in a header would end it and start a header of the caller's
// choosing; nothing is sent (port 9 would refuse the connection anyway, with
// another text).
TEST(Http, RefusesLineBreaksAndNulInHeaders)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"X-Test", "a\r\nX-Upsert: true"}, {"X-Test", "a\nb"}, {"X-Test", std::string("a\0b", 3)}, {"X-Te\rst", "a"}};
    for (const auto& [name, value] : cases) {
        http::Request request;
        request.url = "http://127.0.0.1:9/";
        request.headers = {{name, value}};
        auto response = http::send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "refused a header with a line break or NUL in it");
    }
    http::Request typed;
    typed.method = http::Method::Post;
    typed.url = "http://127.0.0.1:9/";
    typed.content_type = "image/png\r\nX: 1";
    auto response = http::send(typed);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "refused a header with a line break or NUL in it");
}

// A server that takes the request and never answers: the transfer gives up
// once it has moved nothing for the stall limit.
TEST(Http, StalledTransferGivesUp)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    request.stalled_seconds = 1;
    auto response = http::send(request);
    ::close(listener);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "the server did not answer in time");
}

namespace {

// A loopback server on its own thread for the length of a test.
// A loopback server whose handlers are set before it starts serving, on the
// first url(): what the test made before then is seen whole by the handlers.
class Served {
public:
    Served() { m_port = m_server.bind_to_any_port("127.0.0.1"); }
    ~Served()
    {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    httplib::Server& server() { return m_server; }
    std::string url(const std::string& path)
    {
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { m_server.listen_after_bind(); });
            while (!m_server.is_running())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// `size` zero bytes, gzip-compressed: about a thousandth of their size.
std::string gzip_of_zeros(size_t size)
{
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string block(1 << 20, '0'), out;
    char buffer[1 << 16];
    for (size_t left = size;;) {
        size_t n = std::min(left, block.size());
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (left == 0)
            break;
    }
    deflateEnd(&z);
    return out;
}

} // namespace

// Counted after decoding: neither a plain body nor a small compressed one
// that expands past the limit is kept, and the message is short.
TEST(Http, AnswersPastTheirLimitFailWithAShortMessage)
{
    const std::string bomb = gzip_of_zeros(64u << 20); // outlives the server's threads
    Served s;
    s.server().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3u << 20, 'x'), "application/octet-stream");
    });
    s.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= (3u << 20))
                sink.done();
            else
                sink.write(std::string(1 << 16, 'x').data(), 1 << 16);
            return true;
        });
    });
    s.server().Get("/bomb", [&bomb](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
    });
    ASSERT_LT(bomb.size(), 1u << 20);
    for (const char* path : {"/plain", "/chunked", "/bomb"}) {
        http::Request request;
        request.url = s.url(path);
        request.max_answer = 2u << 20;
        auto response = http::send(request);
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error(), "the answer was larger than 2 MiB") << path;
    }
    http::Request within;
    within.url = s.url("/bomb");
    within.max_answer = 64u << 20;
    auto response = http::send(within);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, std::string(64u << 20, '0'));
}

// A download goes to its file; past its limit the file is gone.
TEST(Http, SavedAnswersStreamToTheirFileOrLeaveNone)
{
    Served s;
    s.server().Get("/file", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.get_param_value("n")), 'z'), "application/zip");
    });
    testing_support::TempDir dir;
    http::Request request;
    request.url = s.url("/file?n=5000");
    request.save_to = dir / "a.zip";
    request.max_answer = 4096;
    auto response = http::send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "the answer was larger than 0 MiB");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.zip"));

    request.url = s.url("/file?n=4096");
    response = http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(testing_support::read_file(dir / "a.zip"), std::string(4096, 'z'));
}

TEST(Http, DeleteSendsNoBodyAndNoContentType)
{
    Served s;
    std::mutex lock;
    std::string seen; // guarded by lock
    s.server().Delete("/row", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard hold(lock);
        seen = "type=" + req.get_header_value("Content-Type") + " length=" + req.get_header_value("Content-Length")
            + " body=" + req.body;
        res.status = 204;
    });
    http::Request request;
    request.method = http::Method::Delete;
    request.url = s.url("/row");
    request.content_type = "application/x-www-form-urlencoded";
    auto response = http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 204);
    std::lock_guard hold(lock);
    EXPECT_EQ(seen, "type= length= body=");
}

// A server that drips its answer cannot hold a closing application: the
// transfer gives up once its task group stops.
TEST(Http, AStoppingGroupEndsATransferInFlight)
{
    Served s;
    std::atomic<bool> started{false};
    s.server().Get("/drip", [&started](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&started](size_t, httplib::DataSink& sink) {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write(" ", 1);
        });
    });
    std::optional<Result<http::Response>> outcome;
    {
        tasks::Group group;
        ASSERT_TRUE(group.spawn([&] {
            http::Request request;
            request.url = s.url("/drip");
            outcome = http::send(request);
        }));
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        group.stop();
        group.join();
    }
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), http::cancelled_text);
}

TEST(Http, QuotesAtMostAFewHundredBytesOfAServersText)
{
    EXPECT_EQ(http::quote("short \xff text"), "short \xEF\xBF\xBD text");
    std::string long_text = std::string(299, 'a') + "\xC3\xA9" + std::string(1000, 'b');
    EXPECT_EQ(http::quote(long_text), std::string(299, 'a') + "…");
    EXPECT_EQ(http::quote(std::string(300, 'c')), std::string(300, 'c'));
    EXPECT_LE(http::quote(std::string(1000, '\xff')).size(), http::max_quoted + 3);
}

// The transfer library's own text names its internals, addresses and ports:
// a request that got no answer says what happened in words instead.
TEST(Http, ATransferWithoutAnAnswerSaysWhatHappenedInWords)
{
    Served s;
    s.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // An absolute address: the plain scheme is what the request may not follow.
    s.server().Get("/to-plain", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect("http://" + req.get_header_value("Host") + "/loop");
    });
    struct Case {
        const char* what;
        std::string url;
        http::Redirects redirects;
        std::string_view expected;
    };
    const Case cases[] = {
        {"nothing listens", "http://127.0.0.1:1/", http::Redirects::HttpOrHttps, http::not_connected_text},
        {"a redirect loop", s.url("/loop"), http::Redirects::HttpOrHttps, http::too_many_redirects_text},
        {"a redirect off https", s.url("/to-plain"), http::Redirects::HttpsOnly, http::redirect_refused_text},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.url = c.url;
        request.redirects = c.redirects;
        request.max_redirects = 2;
        auto response = http::send(request);
        ASSERT_FALSE(response) << c.what;
        EXPECT_EQ(response.error(), c.expected) << c.what;
    }
    EXPECT_EQ(http::not_connected_text, "could not connect to the server");
    EXPECT_EQ(http::too_many_redirects_text, "the server redirected the request too many times");
    EXPECT_EQ(http::redirect_refused_text, "the server sent the request somewhere it may not go");
}
