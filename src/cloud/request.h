#pragma once

// Requests to the cloud backend. Every request carries the publishable key
// in `apikey`; one made for the signed-in user carries its access token as
// the bearer. Each operation words its own failures from a Failure.

#include "platform/http.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud {

// The signed-in user's credentials, as cloud operations receive them from
// current_auth. Never logged, shown or stored.
struct Auth {
    std::string access_token;
    std::string user_id;
    std::string email;
};

// The backend's origin, without a trailing slash; TALLOX_TEST_CLOUD points
// it at a loopback fake.
std::string base_url();
// The avatar service's origin; TALLOX_TEST_AVATAR overrides it.
std::string avatar_host();

// A value from outside (an id, a user id, a provider name, a filter value)
// made safe for a path segment or a query value: it can add no segment,
// parameter or filter.
std::string encode(std::string_view value);

using Query = std::vector<std::pair<std::string, std::string>>;

struct Request {
    http::Method method = http::Method::Get;
    // Everything after the origin but the query; outside values in it went
    // through encode().
    std::string path;
    // Names and values are encoded when the address is made.
    Query query;
    http::Headers headers;
    std::string body;
    std::string content_type;
    // Without a user: send the publishable key as the bearer instead of no
    // Authorization at all.
    bool key_as_bearer = false;
    // As http::Request's.
    size_t max_answer = http::max_json_answer;
    std::filesystem::path save_to{};
    std::filesystem::path send_from{};
    std::chrono::seconds total_limit = http::ordinary_limit;
    // As http::Request's: asked about once a second, true ends the request.
    std::function<bool()> stop{};
};

// The full address of a request: origin, path and encoded query.
std::string address(const Request& request);

struct Failure {
    long status = 0;  // 0: no answer came
    std::string text; // the HTTP client's error text, or the answer's words (service_error::words)
    std::string body; // an error answer's body as http::quote gives it, to tell answers apart; never shown
    // The usual wording: "STATUS: words", or the client's text alone.
    std::string message() const;
    // `unreachable` + the client's text, or `failed` + "STATUS): " + words.
    std::string message(std::string_view unreachable, std::string_view failed) const;
};

using Answer = std::expected<std::string, Failure>;

// Sends the request; `user` adds its bearer token. The body of an answer
// below 400, else the Failure. Taken by value: an upload's body is moved
// through, never copied.
Answer send(Request request, const Auth* user = nullptr);

} // namespace cloud
