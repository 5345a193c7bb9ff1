#pragma once

// A small blocking HTTPS client: one request per call, a fresh connection
// each time, limits only on connecting and on a stalled transfer. Redirects
// are followed (http and https only). Safe to call from any thread.

#include "platform/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

enum class Method { Get, Post, Put, Patch, Delete };

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    std::string body;         // sent with every method but Get
    std::string content_type; // the body's media type; empty: no Content-Type header
    // A dead server cannot hold a command forever: connecting has a limit,
    // and a transfer that moves nothing for `stalled_seconds` gives up.
    long connect_seconds = 15;
    long stalled_seconds = 60;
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

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX, and the
// dots too in a text made only of dots: safe for a path segment, a query
// value and a form value alike.
std::string percent_encode(std::string_view text);

// An application/x-www-form-urlencoded body of the pairs in their order.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields);

} // namespace http
