#pragma once

// The fake cloud backend's state, and what its routes share: who is calling,
// the strict rules for queries and storage paths, the request log and the
// scripted answers. fake_cloud.cpp says what the backend answers.

#include "../scripted.h"
#include "platform/json.h"

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace fake_cloud {

struct PendingCode {
    std::string challenge;
    std::string user;
};

// Everything the routes read and change. A route holds `mutex` while it
// reads or changes the fields below it; only a scripted delay is slept
// without it.
struct World {
    // The state a config starts with; throws when the config is malformed.
    explicit World(json config);

    const json config;
    const std::string apikey; // the publishable key
    scripted::Scripts scripts;
    scripted::Log log;

    std::mutex mutex;
    std::map<std::string, json> users;                 // id -> {"email", "user_metadata", ...}
    std::map<std::string, std::string> access;         // access token -> user
    std::map<std::string, std::string> refresh;        // live refresh token -> user
    std::map<std::string, PendingCode> codes;          // sign-in code -> its challenge and user
    std::map<std::string, json> tables;                // table -> array of rows
    std::map<std::string, std::string> objects;        // "BUCKET/PATH" -> bytes
    std::map<std::string, std::string> signed_objects; // signing token -> object name
    size_t issued = 0;                                 // token pairs issued so far
    size_t community_ids = 0;                          // rows the community has numbered
    int64_t last_micros = 0;                           // the latest timestamp handed out
    std::set<std::string> changed;                     // routes whose "changes" were applied
    std::map<std::string, size_t> held_calls;          // requests per route, counted for "holds"
};

// Who a request comes from, never the credentials themselves. `apikey`:
// "ok", "missing" or "wrong" for the publishable key's header. `auth`, the
// bearer: "ok" (a live access token, whose user is `user`), "key" (the
// publishable key), "missing" or "wrong". Needs the world's lock.
struct Caller {
    std::string apikey;
    std::string auth;
    std::string user;
};
Caller caller_of(const World& world, const httplib::Request& req);

// Logs one request as `route` (fake_cloud.cpp lists the line's keys), with
// `extra` keys added.
void log_request(World& world, const httplib::Request& req, const std::string& route, const Caller& caller,
                 const json& extra = json::object());

// Answers `body` as JSON with `status`.
void answer_json(httplib::Response& res, int status, const json& body);
// The backend's error: {"message": MESSAGE} with `status`.
void error(httplib::Response& res, int status, const std::string& message);
// Storage's answer for an object that does not exist.
void object_not_found(httplib::Response& res);
// Sends the route's scripted answer for this request, if it has one; true
// when it did.
bool answer_scripted(World& world, const std::string& route, httplib::Response& res);

// Holds the request when the config's "holds" names this call of `route`
// (fake_cloud.cpp says how); call it before taking the world's lock.
void hold_if_asked(World& world, const std::string& route);

// A query parameter's or path segment's text with its %XX escapes decoded.
std::string decode(const std::string& text);
// Only unreserved characters, well-formed %XX escapes and those in `also`.
bool encoded_cleanly(const std::string& text, std::string_view also = {});
// The query's parameters, decoded; none when a parameter is not `known`, is
// given twice, or holds a reserved character that is not percent-encoded
// (`also`: characters a value may hold unencoded).
std::optional<std::map<std::string, std::string>> strict_query(const httplib::Request& req,
                                                               const std::function<bool(const std::string&)>& known,
                                                               std::string_view also = {});
// The object name ("BUCKET/PATH") of a storage address after `prefix`, each
// segment decoded; none when a segment is not cleanly encoded, empty or a
// dot segment.
std::optional<std::string> object_name(const httplib::Request& req, const std::string& prefix);
// A POST body of one row or an array of rows, as an array; none when it is
// neither.
std::optional<json> posted_rows(const httplib::Request& req);
// `bytes` random letters and digits.
std::string random_text(size_t bytes);

// The routes, each part in its own file; fake_cloud.cpp adds them in the
// order their address patterns need.
void add_community_routes(httplib::Server& server, World& world);
void add_auth_routes(httplib::Server& server, World& world);
void add_table_routes(httplib::Server& server, World& world);
void add_storage_routes(httplib::Server& server, World& world);
void add_function_routes(httplib::Server& server, World& world);

} // namespace fake_cloud
