#pragma once

#include "core/app.h"
#include "core/router.h"
#include "shell/event_hub.h"

#include <chrono>
#include <memory>
#include <string>

namespace shell {

// How long any one client may hold a connection, and how many it may open.
struct HeadlessLimits {
    // No byte moved either way (a body trickling in, an answer not read).
    std::chrono::seconds idle{30};
    // From connecting, or from the previous answer on a kept-alive
    // connection, to a complete request head; a head sent a byte at a time
    // cannot hold the connection past it.
    std::chrono::seconds head{10};
    unsigned connections = 512;
    // Memory freed by answers stays with the process for the next one until
    // no request came and no answer was made for this long.
    std::chrono::milliseconds keep_freed_memory{5000};
};

// The loopback shell: the page and the command bridge over HTTP on
// 127.0.0.1. Only requests carrying the per-launch secret and naming the
// server's own Host (and Origin, when sent) reach a command.
//
// The server's own thread reads and writes every connection and serves the
// page; it runs no command that can wait on a lock or the network. The
// lane's commands (router::on_lane) run one at a time, in arrival order, on
// one queue thread, as in the window; the rest are started from here on a
// thread of their own, as their router::Runs says. A connection waiting for
// an answer or an event is suspended, not holding a thread.
class HeadlessServer {
public:
    HeadlessServer(const router::Router& router, app::App& app, EventHub& events, std::string secret,
                   HeadlessLimits limits = {});
    // Stops first when still serving.
    ~HeadlessServer();
    HeadlessServer(const HeadlessServer&) = delete;
    HeadlessServer& operator=(const HeadlessServer&) = delete;

    // Listens on an ephemeral port of 127.0.0.1 and serves from the server's
    // own thread; answers the port.
    Result<int> start();
    // Takes no new connection, ends every event stream, lets the running
    // sync command answer, answers every request still waiting that the
    // application is closing, and sends what was answered until `flush_by`
    // at the latest; then closes every connection and joins every thread the
    // server started. Commands still running after that answer into nothing.
    void stop(std::chrono::steady_clock::time_point flush_by = std::chrono::steady_clock::now()
                  + std::chrono::milliseconds(500));

    std::string address() const; // http://127.0.0.1:PORT/#k=SECRET

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace shell
