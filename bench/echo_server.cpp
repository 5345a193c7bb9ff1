// The floor for the loopback shell: the same HTTP server library with the
// same pool and keep-alive settings, answering POST /__invoke with its body
// and doing nothing else. Prints http://127.0.0.1:PORT/ and serves until
// killed.
//
//   echo_server [--tcp-nodelay] [--asset FILE]
//
// GET / answers a blank page holding one short line in #home, the floor for
// a page mount. --asset also answers GET /asset with FILE's bytes as stored Brotli, read
// once at start.
//
// The library writes an answer's head and body separately; without
// --tcp-nodelay the body waits for the client's delayed ACK of the head.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    bool nodelay = false;
    const char* asset_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--tcp-nodelay")
            nodelay = true;
        else if (option == "--asset" && i + 1 < argc)
            asset_path = argv[++i];
        else {
            std::fprintf(stderr, "usage: echo_server [--tcp-nodelay] [--asset FILE]\n");
            return 2;
        }
    }
    std::string asset;
    if (asset_path) {
        std::ifstream in(asset_path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "echo_server: couldn't read %s\n", asset_path);
            return 1;
        }
        asset = std::move(bytes).str();
    }

    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(nodelay);
    server.Post("/__invoke", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><meta charset=\"utf-8\"><title>blank</title><div id=\"home\">blank</div>\n",
                        "text/html; charset=utf-8");
    });
    if (asset_path)
        server.Get("/asset", [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "br");
            // A provider of known length: the library compresses set_content
            // bodies itself when the client accepts an encoding.
            res.set_content_provider(asset.size(), "text/javascript",
                                     [&asset](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(asset.data() + offset, length);
                                     });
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
