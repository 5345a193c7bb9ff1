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
//   "answers": [ANSWER]       GET /api/update: the i-th call gets the i-th
//                             answer, the last one repeats (default: 204)
//   "packages": {"NAME": {"file": "PATH", "fault": FAULT}}
//                             GET /packages/NAME serves the file
//
// ANSWER: {"status": N (default 200), "body": TEXT or "file": "PATH",
//          "drop": true, "hold": true}. "{base}" in the body becomes
// http://127.0.0.1:PORT. "drop" promises a body and closes the connection
// before sending any; "hold" keeps the answer back until POST /__release.
// FAULT: "short" (half the file under the full Content-Length), "long" (the
// file and more bytes), "redirect_http" (a redirect to a plain http address
// that serves the file).

#include "platform/json.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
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
std::atomic<size_t> g_calls{0};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void log_request(const httplib::Request& req)
{
    auto path = g_config.value("log", "");
    if (path.empty())
        return;
    json extra = json::array();
    for (const auto& [name, _] : req.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // cpp-httplib adds the peer's address fields to every request.
        if (lower != "host" && lower != "accept" && lower != "user-agent" && !lower.starts_with("remote_")
            && !lower.starts_with("local_"))
            extra.push_back(lower);
    }
    auto at = req.target.find('?');
    json line{{"method", req.method},
              {"path", req.path},
              {"query", at == std::string::npos ? "" : req.target.substr(at + 1)},
              {"extra_headers", extra}};
    std::lock_guard lock(g_mutex);
    std::ofstream(path, std::ios::app) << line.dump() << "\n";
}

void drop(httplib::Response& res, size_t promised)
{
    res.set_content_provider(promised, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
}

void answer_document(httplib::Response& res, const json& answer)
{
    if (answer.value("hold", false)) {
        std::unique_lock lock(g_mutex);
        g_released_cv.wait(lock, [] { return g_released; });
    }
    if (answer.value("drop", false))
        return drop(res, 100);
    res.status = answer.value("status", 200);
    std::string body =
        answer.contains("file") ? read_file(answer["file"].get<std::string>()) : answer.value("body", std::string());
    for (size_t at; (at = body.find("{base}")) != std::string::npos;)
        body.replace(at, 6, g_base);
    if (!body.empty() || res.status == 200)
        res.set_content(body, "application/json");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fake_update CONFIG.json\n";
        return 2;
    }
    try {
        g_config = json::parse(read_file(argv[1]));
    } catch (const std::exception& e) {
        std::cerr << "fake_update: bad config: " << e.what() << "\n";
        return 2;
    }

    httplib::Server server;

    server.Get("/api/update", [](const httplib::Request& req, httplib::Response& res) {
        log_request(req);
        json answers = g_config.value("answers", json::array());
        if (answers.empty())
            answers.push_back({{"status", 204}});
        size_t call = g_calls++;
        answer_document(res, answers[std::min(call, answers.size() - 1)]);
    });

    server.Post("/__release", [](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(g_mutex);
            g_released = true;
        }
        g_released_cv.notify_all();
        res.set_content("released", "text/plain");
    });

    auto serve_package = [](const httplib::Request& req, httplib::Response& res, bool plain) {
        log_request(req);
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
