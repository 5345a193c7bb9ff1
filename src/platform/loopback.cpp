#include "platform/loopback.h"

#include "platform/tasks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace loopback {

namespace {

using namespace std::chrono_literals;

// The pause while nothing is connected, and the longest poll otherwise: how
// soon Stop and the deadline are seen.
constexpr auto idle_pause = 200ms;

// One accepted connection: what it sent so far, within its own read limit.
struct Connection {
    fd::Fd fd;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
};

// Reads what the connection has now, without waiting; done once its line is
// whole, the limit is reached or the peer is gone.
void read_available(Connection& c, size_t limit)
{
    std::vector<char> buffer(limit);
    while (!c.done) {
        ssize_t got = ::recv(c.fd.get(), buffer.data(), limit - c.data.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            c.done = true;
            return;
        }
        c.data.append(buffer.data(), static_cast<size_t>(got));
        c.done = c.data.size() >= limit || c.data.find('\n') != std::string::npos;
    }
}

// Sends what fits without waiting: a peer that reads nothing is left behind,
// never waited for.
void send_reply(int fd, std::string_view response)
{
    size_t sent = 0;
    while (sent < response.size()) {
        ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

} // namespace

Result<Bound> bind_listener(uint16_t port, int backlog)
{
    fd::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return fail("socket: " + std::string(std::strerror(errno)));
    if (port != 0) {
        int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), backlog) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail("port " + std::to_string(port) + ": " + std::strerror(errno));
    return Bound{std::move(fd), ntohs(address.sin_port)};
}

Result<LineListener> LineListener::open(uint16_t port)
{
    Bound bound = TRY(bind_listener(port, 16));
    return LineListener(std::move(bound.fd));
}

LineListener::Ended LineListener::serve(const Handler& handler, clocks::TimePoint deadline, const LineLimits& limits)
{
    const int listener = m_fd.get();
    std::vector<Connection> open;
    while (clocks::now() < deadline) {
        if (tasks::stop_requested())
            return Ended::Stopped;
        while (open.size() < limits.connections) {
            fd::Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.get() >= 0) {
                open.push_back({std::move(connection), {}, std::chrono::steady_clock::now() + limits.read_limit});
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                break;
            return Ended::Failed;
        }
        if (open.empty()) {
            if (!clocks::sleep_unless(idle_pause, tasks::stop_requested))
                return Ended::Stopped;
            continue;
        }

        // Waits for any of them (or a new one) at most until the nearest
        // read limit, and never longer than the idle pause.
        auto now = std::chrono::steady_clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle_pause);
        std::vector<pollfd> ready{{listener, POLLIN, 0}};
        for (const auto& c : open) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now));
            ready.push_back({c.fd.get(), POLLIN, 0});
        }
        if (::poll(ready.data(), ready.size(), static_cast<int>(std::max(wait, 0ms).count())) < 0 && errno != EINTR)
            return Ended::Failed;

        now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < open.size(); ++i) {
            Connection& c = open[i];
            if (ready[i + 1].revents != 0)
                read_available(c, limits.line_bytes);
            if (!c.done && now < c.deadline)
                continue;
            Reply reply = handler(c.data);
            send_reply(c.fd.get(), reply.response);
            if (reply.then == Reply::Then::Finish)
                return Ended::Finished;
            c.done = true;
        }
        std::erase_if(open, [](const Connection& c) { return c.done; });
    }
    return Ended::TimedOut;
}

} // namespace loopback
