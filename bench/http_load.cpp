// Calls one command over a single keep-alive connection and prints the
// per-call latency percentiles. The server's address line (with its key)
// comes on standard input, so the key never sits on a command line.
//
//   http_load CMD ARGS_JSON CALLS < address
//   -> calls=N p50_us=.. p99_us=.. max_us=.. answer_bytes=.. (of the last answer)

#include "loopback_address.h"

#include "platform/json.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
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
// the echo server's answer is the request itself, which has no "ok".
bool answered(const httplib::Result& res, std::string& why)
{
    if (!res) {
        why = "no answer: " + httplib::to_string(res.error());
        return false;
    }
    if (res->status != 200) {
        why = "status " + std::to_string(res->status) + ": " + res->body;
        return false;
    }
    json body = json::parse(res->body, nullptr, false);
    if (body.is_object() && body.value("ok", true) == false) {
        why = "command failed: " + body.value("error", std::string());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: http_load CMD ARGS_JSON CALLS < address-line\n");
        return 2;
    }
    json args = json::parse(argv[2], nullptr, false);
    long calls = std::atol(argv[3]);
    if (args.is_discarded() || !args.is_object() || calls <= 0) {
        std::fprintf(stderr, "http_load: ARGS_JSON must be an object and CALLS positive\n");
        return 2;
    }
    std::string line;
    std::getline(std::cin, line);
    auto address = bench::parse_address(line);
    if (!address) {
        std::fprintf(stderr, "http_load: no loopback address on standard input\n");
        return 2;
    }

    httplib::Client client("127.0.0.1", address->port);
    client.set_keep_alive(true);
    // As browsers do: without it each request's body waits out a delayed ACK.
    client.set_tcp_nodelay(true);
    httplib::Headers headers;
    if (!address->key.empty())
        headers.emplace("X-Tallox-Key", address->key);
    std::string body = json{{"cmd", argv[1]}, {"args", args}}.dump();

    // A twentieth of the calls warm the connection and caches, unmeasured.
    long warmup = calls / 20;
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(calls));
    std::string why;
    size_t answer_bytes = 0;
    for (long i = 0; i < warmup + calls; ++i) {
        auto start = Clock::now();
        auto res = client.Post("/__invoke", headers, body, "application/json");
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!answered(res, why)) {
            std::fprintf(stderr, "http_load: call %ld of %s: %s\n", i + 1, argv[1], why.c_str());
            return 1;
        }
        if (i >= warmup)
            micros.push_back(took);
        answer_bytes = res->body.size();
    }

    std::sort(micros.begin(), micros.end());
    std::printf("calls=%ld p50_us=%.1f p99_us=%.1f max_us=%.1f answer_bytes=%zu\n", calls, percentile(micros, 0.50),
                percentile(micros, 0.99), micros.back(), answer_bytes);
    return 0;
}
