#pragma once

// What the loopback fakes share: answers scripted per route, and the JSON-lines
// request log.
//
// Every fake takes its scripts from its config's "scripts": {ROUTE: SCRIPT};
// its head comment names its routes, what each answers unscripted, and any
// key of its own an ANSWER may carry there.
//
// SCRIPT: one ANSWER, or an array of them: the i-th request to the route gets
// the i-th answer and the last one repeats. A null in place of an ANSWER
// leaves that request to the fake's own answer, so [A, null] answers A once
// and then as the fake would.
// ANSWER, every key optional:
//   "status": N             the status (default 200); a 204 goes without
//                           a body
//   "json": VALUE           the body: VALUE as compact JSON (default {})
//   "raw": "TEXT"           the body as it is
//   "base64": "B64"         the body: B64 decoded (bytes that are not UTF-8)
//   "content_type": "TYPE"  (default "application/json; charset=utf-8",
//                           which the server library leaves uncompressed:
//                           its brotli takes tens of milliseconds)
//   "drop": true            the status line and headers go out, then the
//                           connection closes before the body
// and the hostile bodies every fake takes (see hostile()):
//   "repeat": [[TEXT, N], ...]  the body: each TEXT N times, in order, made
//                           as it is sent (a GiB costs the fake no memory)
//   "gzip": true            the body goes gzip-compressed, with
//                           Content-Encoding: gzip (a "repeat" makes a bomb)
//   "drip": true            one byte of the body every 200 ms, endless
//                           spaces after it, until the client leaves

#include "platform/base64.h"
#include "platform/json.h"

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

    // The next answer of `route`, or none when the route has no script or a
    // null for this call (the fake's own answer then applies). Counts the
    // call either way.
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
        const json& answer = (*it)[std::min(call, it->size() - 1)];
        if (answer.is_null())
            return std::nullopt;
        return answer;
    }

private:
    json m_scripts;
    std::mutex m_mutex;
    std::map<std::string, size_t> m_calls; // guarded by m_mutex
};

// The pieces of a "repeat" body, made a block at a time.
class Repeated {
public:
    explicit Repeated(const json& parts)
    {
        for (const auto& part : parts)
            m_parts.emplace_back(part.at(0).get<std::string>(), part.at(1).get<size_t>());
    }
    // The next block of at most about `most` bytes; empty at the end.
    std::string next(size_t most)
    {
        std::string out;
        while (m_at < m_parts.size() && out.size() < most) {
            auto& [text, left] = m_parts[m_at];
            if (left == 0 || text.empty()) {
                ++m_at;
                continue;
            }
            size_t n = std::min(left, std::max<size_t>(1, (most - out.size()) / text.size()));
            if (text.size() == 1)
                out.append(n, text[0]);
            else
                for (size_t i = 0; i < n; ++i)
                    out += text;
            left -= n;
        }
        return out;
    }

private:
    std::vector<std::pair<std::string, size_t>> m_parts;
    size_t m_at = 0;
};

// The whole gzip stream of `body`, compressed block by block.
inline std::string gzip_stream(Repeated body)
{
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    char buffer[1 << 16];
    for (bool last = false; !last;) {
        std::string block = body.next(1 << 20);
        last = block.empty();
        z.next_in = reinterpret_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(block.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// The gzip stream of a "repeat" body, compressed once a process: a bomb
// takes a CPU-second or more to make, and a test asks for it on every route.
inline std::shared_ptr<const std::string> gzip(const json& parts)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::string>> made; // guarded by mutex
    std::lock_guard lock(mutex);
    auto& stream = made[parts.dump()];
    if (!stream)
        stream = std::make_shared<const std::string>(gzip_stream(Repeated(parts)));
    return stream;
}

// Sends a hostile body when ANSWER asks for one ("repeat", "gzip", "drip");
// false, and nothing done, when it does not. The content type is one the
// server library never compresses itself.
inline bool hostile(httplib::Response& res, const json& answer, const std::string& plain_body)
{
    bool repeat = answer.contains("repeat"), zipped = answer.value("gzip", false), drip = answer.value("drip", false);
    if (!repeat && !zipped && !drip)
        return false;
    res.status = answer.value("status", 200);
    const char* type = "application/octet-stream";
    json parts = repeat ? answer["repeat"] : json::array({json::array({plain_body, 1})});
    if (drip) {
        auto body = std::make_shared<std::string>(Repeated(parts).next(size_t(1) << 20));
        res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            char c = offset < body->size() ? (*body)[offset] : ' ';
            return sink.write(&c, 1);
        });
        return true;
    }
    if (zipped) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(*gzip(parts), type);
        return true;
    }
    auto body = std::make_shared<Repeated>(parts);
    res.set_chunked_content_provider(type, [body](size_t, httplib::DataSink& sink) {
        std::string block = body->next(1 << 20);
        if (block.empty()) {
            sink.done();
            return true;
        }
        return sink.write(block.data(), block.size());
    });
    return true;
}

// Answers `res` as ANSWER says.
inline void send(httplib::Response& res, const json& answer)
{
    if (hostile(res, answer,
                answer.contains("raw") ? answer["raw"].get<std::string>()
                                       : answer.value("json", json::object()).dump()))
        return;
    res.status = answer.value("status", 200);
    if (res.status == 204)
        return;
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

// A request header's value; empty when the request has none.
inline std::string header(const httplib::Request& req, const char* name)
{
    return req.has_header(name) ? req.get_header_value(name) : std::string();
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
