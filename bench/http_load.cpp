// Calls one command over a single keep-alive connection and prints the
// per-call latency percentiles. The server's address line (with its key)
// comes on standard input, so the key never sits on a command line.
//
//   http_load CMD ARGS_JSON CALLS < address
//   http_load --get PATH [--header 'NAME: VALUE']... [--save FILE] CALLS < address
//   -> calls=N p50_us=.. p99_us=.. max_us=.. answer_bytes=.. (of the last answer)
//
// With --clients N (before CMD) N connections call side by side, each CALLS
// times after its own warm-up, and the line adds per_s, the calls answered
// per second of the measured part.
//
// With --get the request is GET PATH, and any 200 counts;
// --save writes the last answer's body, as sent, to FILE.

#include "loopback_address.h"

#include "platform/json.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double p)
{
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// An answer counts only when it is a 200 whose envelope is not a failure;
// the echo server's answer is the request itself, which has no "ok". A
// plain GET needs only the 200.
bool answered(const httplib::Result& res, bool plain, std::string& why)
{
    if (!res) {
        why = "no answer: " + httplib::to_string(res.error());
        return false;
    }
    if (res->status != 200) {
        why = "status " + std::to_string(res->status) + ": " + res->body;
        return false;
    }
    if (plain)
        return true;
    json body = json::parse(res->body, nullptr, false);
    if (body.is_object() && body.value("ok", true) == false) {
        why = "command failed: " + body.value("error", std::string());
        return false;
    }
    return true;
}

// One request as the options and arguments give it: a command through
// POST /__invoke, or GET PATH with the given headers.
struct Request {
    bool get = false;
    std::string path = "/__invoke";
    httplib::Headers headers;
    std::string body;
    std::string label;
    std::string save;
    long calls = 0;
    long clients = 1;
};

constexpr const char* usage = "usage: http_load [--clients N] CMD ARGS_JSON CALLS < address-line\n"
                              "       http_load --get P [--header 'N: V']... [--save FILE] CALLS < address-line\n";

std::optional<Request> parse_request(int argc, char** argv)
{
    Request r;
    int i = 1;
    for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
        std::string_view option = argv[i], value = argv[i + 1];
        if (option == "--get")
            r.path = value, r.get = true;
        else if (option == "--save")
            r.save = value;
        else if (option == "--clients")
            r.clients = std::max(1L, std::atol(std::string(value).c_str()));
        else if (option == "--header" && value.find(':') != std::string_view::npos) {
            auto colon = value.find(':');
            auto rest = value.substr(colon + 1);
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
            r.headers.emplace(std::string(value.substr(0, colon)), std::string(rest));
        } else
            return std::nullopt;
    }
    if (r.get) {
        if (argc - i != 1)
            return std::nullopt;
        r.label = "GET " + r.path;
    } else {
        if (argc - i != 3)
            return std::nullopt;
        json args = json::parse(argv[i + 1], nullptr, false);
        if (args.is_discarded() || !args.is_object())
            return std::nullopt;
        r.body = json{{"cmd", argv[i]}, {"args", args}}.dump();
        r.label = argv[i];
    }
    r.calls = std::atol(argv[argc - 1]);
    if (r.calls <= 0)
        return std::nullopt;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    auto request = parse_request(argc, argv);
    if (!request) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    long calls = request->calls;
    std::string line;
    std::getline(std::cin, line);
    auto address = bench::parse_address(line);
    if (!address) {
        std::fprintf(stderr, "http_load: no loopback address on standard input\n");
        return 2;
    }

    httplib::Headers headers = request->headers;
    if (!address->key.empty())
        headers.emplace("X-Tallox-Key", address->key);

    struct Calls {
        std::vector<double> micros;
        size_t answer_bytes = 0;
        std::string last;
        std::string failure;
    };
    // One connection's calls; a twentieth as many again first warm the
    // connection and caches, unmeasured, and then all connections start
    // together.
    std::atomic<long> warm{0};
    auto one_client = [&](Calls& out) {
        httplib::Client client("127.0.0.1", address->port);
        client.set_keep_alive(true);
        // As browsers do: without it each request's body waits out a delayed ACK.
        client.set_tcp_nodelay(true);
        // The bytes as sent: unpacking them is the browser's work, not the server's.
        client.set_decompress(false);
        const long warmup = calls / 20;
        out.micros.reserve(static_cast<size_t>(calls));
        std::string why;
        for (long i = 0; i < warmup + calls; ++i) {
            if (i == warmup) {
                ++warm;
                while (warm < request->clients)
                    std::this_thread::yield();
            }
            auto start = Clock::now();
            auto res = request->get ? client.Get(request->path, headers)
                                    : client.Post(request->path, headers, request->body, "application/json");
            auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (!answered(res, request->get, why)) {
                out.failure = "call " + std::to_string(i + 1) + " of " + request->label + ": " + why;
                if (i < warmup)
                    ++warm;
                return;
            }
            if (i >= warmup)
                out.micros.push_back(took);
            out.answer_bytes = res->body.size();
            if (i + 1 == warmup + calls)
                out.last = std::move(res->body);
        }
    };
    std::vector<Calls> results(static_cast<size_t>(request->clients));
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back(one_client, std::ref(result));
    while (warm < request->clients)
        std::this_thread::yield();
    const auto measured_from = Clock::now();
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - measured_from).count();
    std::vector<double> micros;
    for (auto& result : results) {
        if (!result.failure.empty()) {
            std::fprintf(stderr, "http_load: %s\n", result.failure.c_str());
            return 1;
        }
        micros.insert(micros.end(), result.micros.begin(), result.micros.end());
    }
    const size_t answer_bytes = results.front().answer_bytes;
    const std::string& last = results.front().last;
    if (!request->save.empty()) {
        std::ofstream out(request->save, std::ios::binary);
        if (!out.write(last.data(), std::streamsize(last.size())).flush()) {
            std::fprintf(stderr, "http_load: couldn't write %s\n", request->save.c_str());
            return 1;
        }
    }

    std::sort(micros.begin(), micros.end());
    std::printf("calls=%ld p50_us=%.1f p99_us=%.1f max_us=%.1f answer_bytes=%zu", calls, percentile(micros, 0.50),
                percentile(micros, 0.99), micros.back(), answer_bytes);
    if (request->clients > 1)
        std::printf(" clients=%ld per_s=%.0f", request->clients, double(micros.size()) / seconds);
    std::printf("\n");
    return 0;
}
