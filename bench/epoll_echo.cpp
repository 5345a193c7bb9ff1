// The floor for large answers: the least an HTTP server can do. One thread,
// epoll, TCP_NODELAY, keep-alive; every request is answered 200 with its own
// body, head and body in one buffer handed to the socket at once. No header
// is looked at beyond Content-Length. Prints http://127.0.0.1:PORT/ and
// serves until killed.
//
//   epoll_echo

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct Connection {
    std::string in;       // what has arrived and is not answered yet
    std::string out;      // the answer being written
    size_t written = 0;   // of `out`
    size_t head_end = 0;  // of the request in `in`, once its head is complete
    size_t body_size = 0; // from Content-Length
};

// The value of Content-Length in a request head; 0 without one.
size_t content_length(std::string_view head)
{
    constexpr std::string_view name = "\r\ncontent-length:";
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos; at += 2)
        if (head.size() - at >= name.size() && strncasecmp(head.data() + at, name.data(), name.size()) == 0)
            return std::strtoull(head.data() + at + name.size(), nullptr, 10);
    return 0;
}

// Takes the next complete request in `c.in` as the answer to write, when no
// answer is being written.
void answer_next(Connection& c)
{
    if (!c.out.empty())
        return;
    if (c.head_end == 0) {
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        c.head_end = end + 4;
        c.body_size = content_length(std::string_view(c.in).substr(0, end));
    }
    if (c.in.size() < c.head_end + c.body_size)
        return;
    // Written into the room the last answer left, as `in` keeps its own:
    // past about 32 MB a fresh buffer would be fresh memory for every answer.
    c.out.assign("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ");
    c.out += std::to_string(c.body_size);
    c.out += "\r\n\r\n";
    c.out.append(c.in, c.head_end, c.body_size);
    c.in.erase(0, c.head_end + c.body_size);
    c.head_end = 0;
    c.written = 0;
}

// Writes what it can; false when the peer is gone.
bool flush(int fd, Connection& c)
{
    while (c.written < c.out.size()) {
        ssize_t n = ::send(fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        c.written += size_t(n);
    }
    c.out.clear();
    c.written = 0;
    return true;
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, SOMAXCONN) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "epoll_echo: couldn't listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("http://127.0.0.1:%d/\n", ntohs(address.sin_port));
    std::fflush(stdout);

    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, Connection> connections;
    char buffer[256 * 1024];
    epoll_event ready[64];
    for (;;) {
        int count = ::epoll_wait(epoll, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                int client;
                while ((client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    int on = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    e.data.fd = client;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &e);
                    connections[client];
                }
                continue;
            }
            Connection& c = connections[fd];
            bool open = true;
            if (ready[i].events & EPOLLIN) {
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    c.in.append(buffer, size_t(n));
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    open = false;
            }
            if (ready[i].events & (EPOLLHUP | EPOLLERR))
                open = false;
            // Answer, write, and answer what came meanwhile, until the
            // socket takes no more or nothing is complete.
            while (open) {
                answer_next(c);
                if (c.out.empty())
                    break;
                open = flush(fd, c);
                if (!c.out.empty())
                    break;
            }
            if (!open) {
                ::close(fd);
                connections.erase(fd);
            }
        }
    }
}
