#pragma once

#include "core/app.h"
#include "core/router.h"
#include "shell/event_hub.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace shell {

// The loopback shell: the page and the command bridge over HTTP on
// 127.0.0.1. Only requests carrying the per-launch secret and naming the
// server's own Host (and Origin, when sent) reach a command.
class HeadlessServer {
public:
    HeadlessServer(const router::Router& router, app::App& app, EventHub& events, std::string secret);
    ~HeadlessServer();

    // Binds an ephemeral port on 127.0.0.1; answers the port.
    Result<int> bind();
    // Serves until stop(); call after bind().
    void listen();
    void stop();

    std::string address() const; // http://127.0.0.1:PORT/#k=SECRET

private:
    void install_routes();

    const router::Router& m_router;
    app::App& m_app;
    EventHub& m_events;
    std::string m_secret;
    int m_port = 0;
    std::unique_ptr<httplib::Server> m_server;
};

} // namespace shell
