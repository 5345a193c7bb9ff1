#pragma once

// A small blocking HTTPS client: one request per call, a fresh connection
// each time, limits on connecting, on a stalled transfer, on the whole
// request's time and on the answer's size. Redirects are followed (http and
// https only, or https alone). A transfer gives up within a second once
// tasks::stop_requested() or the request's own stop says so. Safe to call from
// any thread.

#include "platform/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

enum class Method { Get, Post, Put, Patch, Delete };

// The largest answers accepted, counted after decoding (gzip, br, zstd): a
// JSON answer, an image.
inline constexpr size_t max_json_answer = 8u << 20;
inline constexpr size_t max_image_answer = 64u << 20;

// A server that keeps sending a little cannot hold a command for long
// either: every request has a total time limit. An ordinary one gets a
// minute; one that may move many bytes (an upload, a download, an image, an
// AI answer) a minute and a second for each `slowest_rate` bytes of it.
inline constexpr std::chrono::seconds ordinary_limit{60};
inline constexpr size_t slowest_rate = 64 * 1024; // bytes a second
std::chrono::seconds limit_for(size_t bytes);
// Tests shorten every request's limit to this many milliseconds.
inline constexpr const char* limit_override_env = "TALLOX_TEST_HTTP_LIMIT_MS";

// How much of a server's text a message quotes.
inline constexpr size_t max_quoted = 300;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The schemes a redirect may lead to.
enum class Redirects { HttpOrHttps, HttpsOnly };

// Whether the answer may come compressed (gzip, br, zstd) and be decoded as
// it arrives, or is asked for as it is, with no Accept-Encoding header.
enum class Encoding { Compressed, AsIs };

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    std::string body;         // sent with every method but Get and Delete
    std::string content_type; // the body's media type; empty: no Content-Type header
    // A dead server cannot hold a command forever: connecting has a limit,
    // and a transfer that moves nothing for `stalled_seconds` gives up.
    long connect_seconds = 15;
    long stalled_seconds = 60;
    // The longest the whole request may take, connecting included; past it
    // the request fails with timed_out_text. A body sent, and a download's
    // largest answer, add their own time as limit_for counts it.
    std::chrono::seconds total_limit = ordinary_limit;
    // The largest answer body accepted, after decoding; past it the request
    // fails and nothing of the answer is kept.
    size_t max_answer = max_json_answer;
    // When set, an answer below 400 is written to this new file (mode 0600)
    // instead of the body; a failed request removes what it wrote. The body
    // then holds at most the first 64 KiB of an error answer.
    std::filesystem::path save_to{};
    // When set, the body is this file's bytes, read as they are sent (the
    // file may be far larger than memory should hold); `body` is unused.
    std::filesystem::path send_from{};
    Redirects redirects = Redirects::HttpOrHttps;
    long max_redirects = 10;
    Encoding accept = Encoding::Compressed;
    // Asked with tasks::stop_requested() at least once a second; true ends
    // the request with cancelled_text.
    std::function<bool()> stop{};
};

struct Response {
    long status = 0;
    std::string body;
    // An answer of 400 or above: a failed request that still carries the answer.
    bool error_status() const { return status >= 400; }
};

// The answer, whatever its status. The error is the client's own text when
// no answer came (name resolution, connection, TLS, transfer).
Result<Response> send(const Request& request);

// The client's text for an answer with an error status, for callers that
// treat such an answer as a plain failure.
std::string status_error_text(const Response& response);

// A server's text as a message may quote it: invalid UTF-8 replaced, cut to
// at most max_quoted bytes (on a character boundary) with "…" after a cut.
std::string quote(std::string_view text);

// The failures a caller may tell apart.
std::string too_large_text(size_t max_answer);
std::string timed_out_text(std::chrono::milliseconds limit);
inline constexpr std::string_view cancelled_text = "the application is closing";

// What a transfer that got no answer says, in place of the transfer
// library's own text (which names its internals, addresses and ports).
inline constexpr std::string_view no_such_server_text = "the server's name could not be found";
inline constexpr std::string_view not_connected_text = "could not connect to the server";
inline constexpr std::string_view no_answer_in_time_text = "the server did not answer in time";
inline constexpr std::string_view not_secure_text = "a secure connection to the server could not be made";
inline constexpr std::string_view connection_lost_text = "the connection to the server was lost";
inline constexpr std::string_view too_many_redirects_text = "the server redirected the request too many times";
inline constexpr std::string_view redirect_refused_text = "the server sent the request somewhere it may not go";
inline constexpr std::string_view transfer_failed_text = "the transfer failed";

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX, and the
// dots too in a text made only of dots: safe for a path segment, a query
// value and a form value alike.
std::string percent_encode(std::string_view text);

// An application/x-www-form-urlencoded body of the pairs in their order.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields);

} // namespace http
