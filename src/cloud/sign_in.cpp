#include "cloud/sign_in.h"

#include "cloud/cloud_texts.h"
#include "platform/clocks.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace cloud {

namespace {

using namespace std::chrono_literals;

constexpr auto wait_limit = 300s;
constexpr auto poll_interval = 200ms;
constexpr size_t request_limit = 4096;

std::string url_safe_base64(const unsigned char* bytes, size_t size)
{
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<std::string> new_verifier()
{
    auto bytes = fs::system_random(32);
    if (!bytes)
        return fail("couldn't read /dev/urandom");
    return url_safe_base64(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
}

Result<process::Fd> listen_on_loopback()
{
    process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return fail(std::string(texts::port_busy));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(callback_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
        return fail(std::string(texts::port_busy));
    return fd;
}

// One accepted connection: what it sent so far, until the first line feed
// or request_limit bytes, within its own read limit. The limit is real time,
// as the peer is real.
struct Connection {
    process::Fd fd;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
};

// The most connections served at once; more wait in the listener's queue.
constexpr size_t max_connections = 64;

// Reads what the connection has now, without waiting; done once its request
// line is whole, the limit is reached or the peer is gone.
void read_available(Connection& c)
{
    char buffer[request_limit];
    while (!c.done) {
        ssize_t got = ::recv(c.fd.get(), buffer, request_limit - c.data.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            c.done = true;
            return;
        }
        c.data.append(buffer, static_cast<size_t>(got));
        c.done = c.data.size() >= request_limit || c.data.find('\n') != std::string::npos;
    }
}

void answer(int fd, std::string_view text)
{
    std::string page = response_page(text);
    size_t sent = 0;
    while (sent < page.size()) {
        ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the browser is gone or reads nothing; the wait goes on regardless
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

// Waits for a callback that carries a code, answering every other request
// with the waiting page. Connections are served together, each within its
// own read limit, so a silent one never keeps the browser's waiting.
Result<std::string> wait_for_code(int listener, const SignInOptions& options)
{
    int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(std::string(texts::timed_out));
    std::vector<Connection> open;
    auto deadline = clocks::now() + wait_limit;
    while (clocks::now() < deadline) {
        if (tasks::stop_requested())
            return fail(std::string(texts::timed_out));
        while (open.size() < max_connections) {
            process::Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.get() >= 0) {
                open.push_back({std::move(connection), {}, std::chrono::steady_clock::now() + options.read_limit});
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                break;
            return fail(std::string(texts::timed_out));
        }
        if (open.empty()) {
            if (!clocks::sleep_unless(poll_interval, tasks::stop_requested))
                return fail(std::string(texts::timed_out));
            continue;
        }

        // Waits for any of them (or a new one) at most until the nearest
        // read limit, and never longer than the idle pause.
        auto now = std::chrono::steady_clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(poll_interval);
        std::vector<pollfd> ready{{listener, POLLIN, 0}};
        for (const auto& c : open) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now));
            ready.push_back({c.fd.get(), POLLIN, 0});
        }
        if (::poll(ready.data(), ready.size(), static_cast<int>(std::max(wait, 0ms).count())) < 0 && errno != EINTR)
            return fail(std::string(texts::timed_out));

        now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < open.size(); ++i) {
            Connection& c = open[i];
            if (ready[i + 1].revents != 0)
                read_available(c);
            if (!c.done && now < c.deadline)
                continue;
            auto code = code_from_request(utf8::lossy(c.data));
            if (code) {
                answer(c.fd.get(), texts::signed_in_page);
                return std::move(*code);
            }
            answer(c.fd.get(), texts::waiting_page);
            c.done = true;
        }
        std::erase_if(open, [&](const Connection& c) { return c.done; });
    }
    return fail(std::string(texts::timed_out));
}

Result<Session> exchange_code(const std::string& code, const std::string& verifier)
{
    Request request;
    request.method = http::Method::Post;
    request.path = "/auth/v1/token";
    request.query = {{"grant_type", "pkce"}};
    request.content_type = "application/json";
    request.body = json{{"auth_code", code}, {"code_verifier", verifier}}.dump();
    auto body = send(request);
    if (!body) {
        if (body.error().status == 0)
            return fail(body.error().text);
        return fail(std::string(texts::sign_in_failed) + body.error().text);
    }
    return session_from_text(*body);
}

} // namespace

std::optional<std::string> code_from_request(std::string_view request)
{
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto question = line.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = line.substr(question + 1);
    query = query.substr(0, query.find('?'));
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos || piece.substr(0, eq) != "code")
            continue;
        std::string_view code = piece.substr(eq + 1);
        constexpr std::string_view protocol = " HTTP/1.1";
        while (code.ends_with(protocol))
            code.remove_suffix(protocol.size());
        // An empty code cannot be exchanged: keep waiting for a real one.
        if (code.empty())
            return std::nullopt;
        return std::string(code);
    }
    return std::nullopt;
}

std::string response_page(std::string_view text)
{
    std::string body = "<html><body style='font-family:-apple-system;text-align:center;padding-top:64px;color:#0c0c0c'>"
                       "<h2>"
        + std::string(text) + "</h2></body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

std::string code_challenge(std::string_view verifier)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return url_safe_base64(digest, sizeof digest);
}

Result<User> do_sign_in(const std::string& provider, const SignInOptions& options)
{
    auto listener = TRY(listen_on_loopback());
    auto verifier = TRY(new_verifier());
    Request authorize;
    authorize.path = "/auth/v1/authorize";
    // The callback is ours and fixed; the provider name is an outside value.
    authorize.query = {{"provider", provider},
                       {"redirect_to", "http://127.0.0.1:8765/auth/callback"},
                       {"code_challenge", code_challenge(verifier)},
                       {"code_challenge_method", "s256"}};
    auto opened = process::run({"open", address(authorize)});
    if (!opened)
        return fail(std::string(texts::open_failed) + opened.error().reason);
    auto code = TRY(wait_for_code(listener.get(), options));
    auto session = TRY(exchange_code(code, verifier));
    TRY(store_session(session));
    return session.user;
}

} // namespace cloud
