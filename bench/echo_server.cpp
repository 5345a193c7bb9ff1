// The floor for the loopback shell: the same HTTP server library with the
// same pool and keep-alive settings, answering POST /__invoke with its body
// and doing nothing else. Prints http://127.0.0.1:PORT/ and serves until
// killed.
//
//   echo_server [--tcp-nodelay]
//
// The library writes an answer's head and body separately; without
// --tcp-nodelay the body waits for the client's delayed ACK of the head.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    std::string_view option = argc > 1 ? argv[1] : "";
    if (argc > 2 || (argc == 2 && option != "--tcp-nodelay")) {
        std::fprintf(stderr, "usage: echo_server [--tcp-nodelay]\n");
        return 2;
    }

    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(option == "--tcp-nodelay");
    server.Post("/__invoke", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "echo_server: couldn't listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("http://127.0.0.1:%d/\n", port);
    std::fflush(stdout);

    server.listen_after_bind();
    return 0;
}
