#pragma once

// What the loopback fakes share: answers scripted per route, and the JSON-lines
// request log.
//
// SCRIPT: one ANSWER, or an array of them: the i-th request to the route gets
// the i-th answer and the last one repeats.
// ANSWER, every key optional:
//   "status": N             the status (default 200)
//   "json": VALUE           the body: VALUE as compact JSON (default {})
//   "raw": "TEXT"           the body as it is
//   "base64": "B64"         the body: B64 decoded (bytes that are not UTF-8)
//   "content_type": "TYPE"  (default "application/json; charset=utf-8",
//                           which the server library leaves uncompressed:
//                           its brotli takes tens of milliseconds)
//   "drop": true            the status line and headers go out, then the
//                           connection closes before the body

#include "platform/base64.h"
#include "platform/json.h"

#include <httplib.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace scripted {

// The routes' scripts, from a config's object of route name to SCRIPT.
class Scripts {
public:
    explicit Scripts(json scripts)
        : m_scripts(scripts.is_object() ? std::move(scripts) : json::object())
    {
    }

    // The next answer of `route`, or none when the route has no script (the
    // fake's own answer then applies). Counts the call either way.
    std::optional<json> next(const std::string& route)
    {
        std::lock_guard lock(m_mutex);
        size_t call = m_calls[route]++;
        auto it = m_scripts.find(route);
        if (it == m_scripts.end())
            return std::nullopt;
        if (!it->is_array())
            return *it;
        if (it->empty())
            return json::object();
        return (*it)[std::min(call, it->size() - 1)];
    }

private:
    json m_scripts;
    std::mutex m_mutex;
    std::map<std::string, size_t> m_calls; // guarded by m_mutex
};

// Answers `res` as ANSWER says.
inline void send(httplib::Response& res, const json& answer)
{
    res.status = answer.value("status", 200);
    auto type = answer.value("content_type", std::string("application/json; charset=utf-8"));
    std::string body;
    if (answer.contains("raw"))
        body = answer["raw"].get<std::string>();
    else if (answer.contains("base64"))
        body = base64::decode(answer["base64"].get<std::string>()).value_or("");
    else
        body = answer.value("json", json::object()).dump();
    if (answer.value("drop", false)) {
        // A provider that gives nothing closes the connection after the head.
        size_t length = body.empty() ? 1 : body.size();
        res.set_content_provider(length, type, [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
    }
    res.set_content(body, type);
}

// The target's path and query exactly as they came, before any decoding.
inline std::string raw_path(const httplib::Request& req)
{
    return req.target.substr(0, req.target.find('?'));
}
inline std::string raw_query(const httplib::Request& req)
{
    auto at = req.target.find('?');
    return at == std::string::npos ? std::string() : req.target.substr(at + 1);
}

// "ok", "missing" or "wrong": whether a header carried the expected value,
// never the value itself.
inline std::string credential(const httplib::Request& req, const char* name, const std::string& expected)
{
    if (!req.has_header(name))
        return "missing";
    return req.get_header_value(name) == expected ? "ok" : "wrong";
}

// Appends one JSON object per line to a file; nothing when the path is empty.
class Log {
public:
    explicit Log(std::string path)
        : m_path(std::move(path))
    {
    }
    void write(const json& line)
    {
        if (m_path.empty())
            return;
        std::lock_guard lock(m_mutex);
        std::ofstream(m_path, std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }

private:
    std::string m_path;
    std::mutex m_mutex;
};

// The fake's config from `PROGRAM CONFIG.json`; none (after saying why on
// standard error) when the command line or the file is wrong.
inline std::optional<json> read_config(int argc, char** argv, const char* program)
{
    if (argc != 2) {
        std::cerr << "usage: " << program << " CONFIG.json\n";
        return std::nullopt;
    }
    std::ifstream in(argv[1]);
    auto config = json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        std::cerr << program << ": bad config " << argv[1] << "\n";
        return std::nullopt;
    }
    return config;
}

// Binds an ephemeral loopback port, prints it on the first line and serves
// until killed; the exit status of the fake.
inline int listen(httplib::Server& server, const char* program)
{
    // Answers go out at once, as a real service's would, not after a
    // delayed acknowledgement.
    server.set_tcp_nodelay(true);
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << program << ": cannot listen\n";
        return 1;
    }
    std::cout << port << "\n" << std::flush;
    return server.listen_after_bind() ? 0 : 1;
}

} // namespace scripted
