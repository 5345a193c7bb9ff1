#pragma once

#include "platform/clocks.h"
#include "platform/fd.h"
#include "platform/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Listening on 127.0.0.1: the one place that binds a loopback socket, and a
// listener on one fixed port that serves each connection by its first line
// alone: a browser's one visit to a callback address. It reads no headers
// and no body, so nothing a peer sends can grow its memory past one line.
namespace loopback {

// A socket listening on 127.0.0.1 and the port it listens on.
struct Bound {
    fd::Fd fd;
    uint16_t port = 0;
};

// Binds 127.0.0.1:port and listens, with `backlog` connections queued; port
// 0 takes a free one that the kernel chooses. The socket is close-on-exec
// and non-blocking; a fixed port is bound with SO_REUSEADDR, so a listener
// that just ended does not keep the next one from it. Errors: what failed,
// in the system's words.
Result<Bound> bind_listener(uint16_t port, int backlog);

struct LineLimits {
    // The most bytes read of one request; what came by then is its line.
    size_t line_bytes = 4096;
    // How long one accepted connection may take to send its line. Real time,
    // as the peer is real; past it, the connection is served with what it
    // sent, so a client that sends nothing cannot hold the port.
    std::chrono::milliseconds read_limit{10000};
    // The most connections served at once; more wait in the listen queue.
    size_t connections = 64;
};

// What one request gets back: the whole response (status line, headers and
// body) and whether serving ends with it.
struct Reply {
    enum class Then { GoOn, Finish };
    std::string response;
    Then then = Then::GoOn;
};

// Sees what a connection sent (its first line and what came in the same
// reads, at most line_bytes; less when it stopped or its time ran out) and
// answers it.
using Handler = std::function<Reply(std::string_view request)>;

class LineListener {
public:
    // Listens on 127.0.0.1:port (with SO_REUSEADDR); fails when the port is
    // taken or cannot be bound.
    static Result<LineListener> open(uint16_t port);

    enum class Ended { Finished, TimedOut, Stopped, Failed };

    // Serves connections together, each within its own read limit, so a
    // silent one never keeps another waiting, until a reply says Finish,
    // `deadline` on clocks:: passes, or Stop is asked (tasks::stop_requested,
    // looked at at least every 200 ms).
    Ended serve(const Handler& handler, clocks::TimePoint deadline, const LineLimits& limits = {});

private:
    explicit LineListener(fd::Fd fd)
        : m_fd(std::move(fd))
    {
    }

    fd::Fd m_fd;
};

} // namespace loopback
