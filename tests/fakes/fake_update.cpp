// A fake release endpoint on an ephemeral loopback port: the release
// document with scripted answers, and packages with faults on demand. Prints
// its port on its first line, then runs until killed.
//
//   fake_update CONFIG.json
//
// CONFIG, every key optional:
//   "log": "FILE"             each request appends one JSON line:
//                             {"method","path","query","extra_headers"}, the
//                             last being the names of request headers other
//                             than Host, Accept and User-Agent
//   "scripts": {"update": SCRIPT}  GET /api/update (scripted.h; own answer:
//                             204, no update). "{base}" in an answer's "raw"
//                             body becomes http://127.0.0.1:PORT, and
//                             "hold": true keeps the answer back until
//                             POST /__release
//   "packages": {"NAME": {"file": "PATH", "fault": FAULT}}
//                             GET /packages/NAME serves the file
//
// FAULT: "short" (half the file under the full Content-Length), "long" (the
// file and more bytes), "redirect_http" (a redirect to a plain http address
// that serves the file).

#include "scripted.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

json g_config;
std::string g_base;
std::mutex g_mutex;
std::condition_variable g_released_cv;
bool g_released = false; // guarded by g_mutex

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json extra_header_names(const httplib::Request& req)
{
    json extra = json::array();
    for (const auto& [name, _] : req.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // cpp-httplib adds the peer's address fields to every request.
        if (lower != "host" && lower != "accept" && lower != "user-agent" && !lower.starts_with("remote_")
            && !lower.starts_with("local_"))
            extra.push_back(lower);
    }
    return extra;
}

void log_request(scripted::Log& log, const httplib::Request& req)
{
    log.write({{"method", req.method},
               {"path", req.path},
               {"query", scripted::raw_query(req)},
               {"extra_headers", extra_header_names(req)}});
}

// Sends a scripted answer of the release document.
void answer_document(httplib::Response& res, json answer)
{
    if (answer.value("hold", false)) {
        std::unique_lock lock(g_mutex);
        g_released_cv.wait(lock, [] { return g_released; });
    }
    if (answer.contains("raw")) {
        std::string body = answer["raw"];
        for (size_t at; (at = body.find("{base}")) != std::string::npos;)
            body.replace(at, 6, g_base);
        answer["raw"] = body;
    }
    scripted::send(res, answer);
}

} // namespace

int main(int argc, char** argv)
{
    auto config = scripted::read_config(argc, argv, "fake_update");
    if (!config)
        return 2;
    g_config = std::move(*config);
    scripted::Scripts scripts(g_config.value("scripts", json::object()));
    scripted::Log log(g_config.value("log", ""));

    httplib::Server server;

    server.Get("/api/update", [&](const httplib::Request& req, httplib::Response& res) {
        log_request(log, req);
        if (auto answer = scripts.next("update"))
            return answer_document(res, std::move(*answer));
        res.status = 204;
    });

    server.Post("/__release", [](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(g_mutex);
            g_released = true;
        }
        g_released_cv.notify_all();
        res.set_content("released", "text/plain");
    });

    auto serve_package = [&](const httplib::Request& req, httplib::Response& res, bool plain) {
        log_request(log, req);
        json packages = g_config.value("packages", json::object());
        std::string name = req.matches[1];
        if (!packages.contains(name)) {
            res.status = 404;
            return;
        }
        std::string content = read_file(packages[name].value("file", ""));
        std::string fault = plain ? "" : packages[name].value("fault", "");
        if (fault == "short") {
            auto half = std::make_shared<std::string>(content.substr(0, content.size() / 2));
            res.set_content_provider(content.size(), "application/zip",
                                     [half](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset < half->size())
                                             sink.write(half->data() + offset, half->size() - offset);
                                         return offset < half->size();
                                     });
        } else if (fault == "long") {
            res.set_content(content + std::string(4096, 'x'), "application/zip");
        } else if (fault == "redirect_http") {
            res.set_redirect(g_base + "/plain/" + name, 302);
        } else {
            res.set_content(content, "application/zip");
        }
    };
    server.Get(R"(/packages/([A-Za-z0-9._-]+))",
               [&](const httplib::Request& req, httplib::Response& res) { serve_package(req, res, false); });
    server.Get(R"(/plain/([A-Za-z0-9._-]+))",
               [&](const httplib::Request& req, httplib::Response& res) { serve_package(req, res, true); });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "fake_update: cannot listen\n";
        return 1;
    }
    g_base = "http://127.0.0.1:" + std::to_string(port);
    std::cout << port << "\n" << std::flush;
    return server.listen_after_bind() ? 0 : 1;
}
