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

#include <cerrno>
#include <cstring>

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
        return fail(texts::port_busy);
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(callback_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
        return fail(texts::port_busy);
    return fd;
}

// Up to the first line feed or request_limit bytes, whichever comes first,
// within the read limit: a request split over packets still arrives whole,
// and a client that sends nothing cannot hold the port. The limit is real
// time, as the peer is real.
std::string read_request_line(int fd, std::chrono::milliseconds limit)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    char buffer[request_limit];
    while (data.size() < request_limit && data.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        ssize_t got = ::recv(fd, buffer, request_limit - data.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

void answer(int fd, std::string_view text)
{
    std::string page = response_page(text);
    size_t sent = 0;
    while (sent < page.size()) {
        ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the browser is gone; the wait goes on regardless
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

// Waits for a callback that carries a code, answering every other request
// with the waiting page.
Result<std::string> wait_for_code(int listener, const SignInOptions& options)
{
    int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(texts::timed_out);
    auto deadline = clocks::now() + wait_limit;
    while (clocks::now() < deadline) {
        process::Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (!clocks::sleep_unless(poll_interval, tasks::stop_requested))
                    return fail(texts::timed_out);
                continue;
            }
            return fail(texts::timed_out);
        }
        auto code = code_from_request(utf8::lossy(read_request_line(connection.get(), options.read_limit)));
        if (!code) {
            answer(connection.get(), texts::waiting_page);
            continue;
        }
        answer(connection.get(), texts::signed_in_page);
        return std::move(*code);
    }
    return fail(texts::timed_out);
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
        return fail(texts::sign_in_failed + body.error().text);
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
        return fail(texts::open_failed + process::failure_reason(opened.error(), "open"));
    auto code = TRY(wait_for_code(listener.get(), options));
    auto session = TRY(exchange_code(code, verifier));
    TRY(store_session(session));
    return session.user;
}

} // namespace cloud
