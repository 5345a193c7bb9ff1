#include "platform/process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::TempDir;

namespace {

// One running test build of the loopback shell, in a private HOME.
class Headless {
public:
    Headless()
    {
        auto exe = (testing_support::build_dir() / "tests" / "tallox-headless-test").string();
        process::Options options;
        options.own_group = true;
        options.env = {{"HOME", m_home.path().string()}, {"XDG_DATA_HOME", ""}, {"SHELL", "/bin/true"},
            {"PATH", testing_support::standins_dir().string() + ":" + std::string(std::getenv("PATH"))},
            {"TALLOX_OPEN_LOG", (m_home / "open.log").string()}};
        auto child = process::spawn({exe}, options);
        if (!child)
            throw std::runtime_error(child.error());
        m_child = *child;
        std::string line;
        char c;
        while (::read(m_child.out_fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        first_line = line;
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{64}))"))) {
            port = std::stoi(m[1]);
            key = m[2];
        }
    }
    ~Headless()
    {
        stop();
        ::close(m_child.out_fd);
        ::close(m_child.err_fd);
    }
    int stop()
    {
        if (m_child.pid <= 0)
            return m_status;
        ::kill(m_child.pid, SIGTERM);
        ::waitpid(m_child.pid, &m_status, 0);
        m_child.pid = -1;
        return m_status;
    }
    httplib::Headers headers(std::string host = "") const
    {
        return {{"X-Tallox-Key", key}, {"Host", host.empty() ? own_host() : host}};
    }
    std::string own_host() const { return "127.0.0.1:" + std::to_string(port); }
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }
    json invoke(const std::string& cmd, const json& a) const
    {
        auto res = client().Post("/__invoke", headers(), json{{"cmd", cmd}, {"args", a}}.dump(), "application/json");
        if (!res || res->status != 200)
            return json{{"status", res ? res->status : -1}};
        return json::parse(res->body);
    }

    std::string first_line;
    int port = 0;
    std::string key;
    TempDir m_home;

private:
    process::Child m_child;
    int m_status = 0;
};

} // namespace

TEST(Headless, PrintsItsAddressAndServesThePageWithItsPolicy)
{
    Headless h;
    ASSERT_NE(h.port, 0) << h.first_line;
    auto res = h.client().Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<div id=\"root\">"), std::string::npos);
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST(Headless, InvokeAnswersEnvelopes)
{
    Headless h;
    EXPECT_EQ(h.invoke("__test_echo", {{"value", {{"a", 1}}}}), (json{{"ok", true}, {"value", {{"a", 1}}}}));
    EXPECT_EQ(h.invoke("nope", json::object()), (json{{"ok", false}, {"error", "unknown command `nope`"}}));
    EXPECT_EQ(h.invoke("__test_echo", json::object())["error"],
        "invalid args `value` for command `__test_echo`: command __test_echo missing required key value");
}

TEST(Headless, RequestsWithoutTheKeyOrFromElsewhereAreRefused)
{
    Headless h;
    std::string body = json{{"cmd", "__test_report"}, {"args", {{"text", "REACHED"}}}}.dump();
    struct Case {
        const char* what;
        httplib::Headers headers;
    };
    const Case cases[] = {
        {"no key", {{"Host", h.own_host()}}},
        {"wrong key", {{"X-Tallox-Key", std::string(64, '0')}, {"Host", h.own_host()}}},
        {"foreign host", h.headers("evil.example:" + std::to_string(h.port))},
        {"localhost host", h.headers("localhost:" + std::to_string(h.port))},
        {"foreign origin", [&] { auto x = h.headers(); x.emplace("Origin", "http://evil.example"); return x; }()},
        {"null origin", [&] { auto x = h.headers(); x.emplace("Origin", "null"); return x; }()},
    };
    for (const auto& c : cases) {
        auto res = h.client().Post("/__invoke", c.headers, body, "application/json");
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, 403) << c.what;
        auto events = h.client().Get("/__events", c.headers);
        ASSERT_TRUE(events) << c.what;
        EXPECT_EQ(events->status, 403) << c.what;
    }
    auto with_origin = h.headers();
    with_origin.emplace("Origin", "http://" + h.own_host());
    auto ok = h.client().Post("/__invoke", with_origin, json{{"cmd", "__test_echo"}, {"args", {{"value", 1}}}}.dump(), "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST(Headless, MalformedBodiesGetAClearErrorAndRunNothing)
{
    Headless h;
    for (const char* body : {"", "{", "[]", "{\"cmd\": 5}", "{\"args\": {}}"}) {
        auto res = h.client().Post("/__invoke", h.headers(), body, "application/json");
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, 400) << body;
        auto answer = json::parse(res->body);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
}

TEST(Headless, HugeBodiesAreRefusedBeforeTheyAreRead)
{
    Headless h;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(h.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "POST /__invoke HTTP/1.1\r\nHost: " + h.own_host() + "\r\nX-Tallox-Key: " + h.key
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((256ull << 20) + 1) + "\r\n\r\n{";
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    char buffer[256] = {};
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buffer).starts_with("HTTP/1.1 413")) << buffer;
}

TEST(Headless, EventsStreamInEmitOrder)
{
    Headless h;
    std::string received;
    std::atomic<bool> subscribed = false;
    std::thread reader([&] {
        auto c = h.client();
        c.Get("/__events", h.headers(), [&](const httplib::Response&) {
            subscribed = true;
            return true;
        }, [&](const char* data, size_t size) {
            received.append(data, size);
            return std::count(received.begin(), received.end(), '\n') < 3;
        });
    });
    while (!subscribed)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    auto open = [&](const std::string& url) {
        auto res = h.client().Post("/__open", h.headers(), json{{"url", url}}.dump(), "application/json");
        return res ? json::parse(res->body) : json();
    };
    EXPECT_EQ(open("https://example.com/a?b=c")["ok"], true);
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "tallox://localhost/", "-a Calculator", "ftp://x"})
        EXPECT_EQ(open(bad)["ok"], false) << bad;
    auto log = testing_support::read_file(h.m_home / "open.log");
    EXPECT_NE(log.find("https://example.com/a?b=c"), std::string::npos);
    EXPECT_EQ(log.find("passwd"), std::string::npos);
}

TEST(Headless, EndsOnSigterm)
{
    Headless h;
    int status = h.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
