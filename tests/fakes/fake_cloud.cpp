// A fake cloud backend on an ephemeral loopback port: browser sign-in with
// PKCE, tokens that rotate, per-user REST tables and storage objects. It
// prints its port on its first line, then runs until killed.
//
//   fake_cloud CONFIG.json
//
// CONFIG, every key optional:
//   "apikey": "K"            the publishable key every request must carry
//   "log": "FILE"            each request appends one JSON line: {"route",
//                            "method","path","query","apikey","auth","user",
//                            "content_type","prefer","x_upsert","body"};
//                            "apikey" and "auth" say "ok", "missing", "wrong"
//                            (and "key" for the publishable key as bearer),
//                            never the values; "body" is kept for REST
//                            requests only, storage logs its "size"
//   "users": {ID: {"email","user_metadata"}}   default: one user "user-1"
//   "sign_in_user": ID       whom a sign-in signs in (default: the first)
//   "sessions": [{"user","access_token","refresh_token"}]  issued already
//   "expires_in": N          seconds a new access token lives (default 3600)
//   "tables": {TABLE: [ROW]} rows to start with (each names its user_id)
//   "objects": {"BUCKET/PATH": "FILE"}  objects to start with
//   "script": {ROUTE: [ANSWER or null]}  the i-th request of ROUTE gets the
//                            i-th entry; null, or past the end, serves it
//
// ROUTE: "authorize", "token:pkce", "token:refresh_token", "select:TABLE",
// "upsert:TABLE", "delete:TABLE", "object:get", "object:upload",
// "object:delete", "ai:KIND" (the AI function; KIND is the body's "kind"),
// "search" (the web search). ANSWER: {"status": N (default 200), "body":
// VALUE} (a string VALUE is sent as it is, anything else as JSON;
// "body_base64" sends bytes that are not UTF-8), {"drop": true} (the
// connection ends in the middle of the answer), or for "authorize"
// {"redirect_query": "error=access_denied"}. The AI function and the search
// also take "delay_ms": N, slept before answering.
//
// Query strings are checked strictly, as an injected filter would show: a
// parameter the route does not know, a parameter given twice, or a reserved
// character that is not percent-encoded gets 400.
//
// GET /__state answers {"tables": {TABLE: [ROW]}, "objects": {NAME: SIZE}};
// GET /__object/BUCKET/PATH answers the object's bytes. Neither is logged.

#include "platform/base64.h"
#include "platform/json.h"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

json g_config;
std::string g_apikey;
std::mutex g_mutex; // guards everything below
std::map<std::string, json> g_users;
std::map<std::string, std::string> g_access;  // access token -> user
std::map<std::string, std::string> g_refresh; // live refresh token -> user
struct PendingCode {
    std::string challenge;
    std::string user;
};
std::map<std::string, PendingCode> g_codes;
std::map<std::string, json> g_tables; // table -> array of rows
std::map<std::string, std::string> g_objects;
std::map<std::string, size_t> g_route_calls;
size_t g_issued = 0;

const std::map<std::string, std::vector<std::string>> table_keys = {
    {"projects", {"user_id", "id"}},
    {"chats", {"user_id", "project_id"}},
    {"project_env", {"user_id", "project_id"}},
    {"user_settings", {"user_id"}},
};
const std::map<std::string, std::set<std::string>> table_columns = {
    {"projects", {"user_id", "id", "name", "bundle_id"}},
    {"chats", {"user_id", "project_id", "messages"}},
    {"project_env", {"user_id", "project_id", "vars"}},
    {"user_settings", {"user_id", "data"}},
};

std::string header(const httplib::Request& req, const char* name)
{
    return req.has_header(name) ? req.get_header_value(name) : std::string();
}

std::string raw_path(const httplib::Request& req)
{
    return req.target.substr(0, req.target.find('?'));
}

std::string raw_query(const httplib::Request& req)
{
    auto at = req.target.find('?');
    return at == std::string::npos ? std::string() : req.target.substr(at + 1);
}

bool hex_digit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Only unreserved characters and well-formed %XX escapes.
bool encoded_cleanly(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            continue;
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

std::string decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The query's parameters, decoded; none when it breaks the rules above.
std::optional<std::map<std::string, std::string>> strict_query(const httplib::Request& req,
                                                               const std::function<bool(const std::string&)>& known)
{
    std::map<std::string, std::string> params;
    std::string query = raw_query(req);
    if (query.empty())
        return params;
    std::istringstream in(query);
    for (std::string piece; std::getline(in, piece, '&');) {
        auto eq = piece.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        std::string key = piece.substr(0, eq);
        std::string value = piece.substr(eq + 1);
        if (!encoded_cleanly(key) || !encoded_cleanly(value))
            return std::nullopt;
        key = decode(key);
        if (!known(key) || params.contains(key))
            return std::nullopt;
        params[key] = decode(value);
    }
    return params;
}

std::string access_state(const httplib::Request& req)
{
    if (!req.has_header("apikey"))
        return "missing";
    return header(req, "apikey") == g_apikey ? "ok" : "wrong";
}

// "ok" (a live access token), "key" (the publishable key), "missing" or
// "wrong"; `user` gets the token's user.
std::string auth_state(const httplib::Request& req, std::string& user)
{
    if (!req.has_header("Authorization"))
        return "missing";
    std::string value = header(req, "Authorization");
    if (value.rfind("Bearer ", 0) != 0)
        return "wrong";
    std::string token = value.substr(7);
    if (token == g_apikey)
        return "key";
    auto it = g_access.find(token);
    if (it == g_access.end())
        return "wrong";
    user = it->second;
    return "ok";
}

void log_request(const httplib::Request& req, const std::string& route, const std::string& auth,
                 const std::string& user, const json& extra)
{
    auto path = g_config.value("log", "");
    if (path.empty())
        return;
    json line{{"route", route},
              {"method", req.method},
              {"path", raw_path(req)},
              {"query", raw_query(req)},
              {"apikey", access_state(req)},
              {"auth", auth},
              {"user", user},
              {"content_type", header(req, "Content-Type")},
              {"prefer", header(req, "Prefer")},
              {"x_upsert", header(req, "x-upsert")}};
    for (auto& [key, value] : extra.items())
        line[key] = value;
    std::ofstream(path, std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void send_answer(httplib::Response& res, const json& spec)
{
    res.status = spec.value("status", 200);
    if (spec.contains("body_base64"))
        return res.set_content(base64::decode(spec.value("body_base64", "")).value_or(""), "application/json");
    const json body = spec.contains("body") ? spec["body"] : json::object();
    if (body.is_string())
        res.set_content(body.get<std::string>(), "application/json");
    else
        res.set_content(body.dump(), "application/json");
}

void error(httplib::Response& res, int status, const std::string& message)
{
    send_answer(res, {{"status", status}, {"body", {{"message", message}}}});
}

// The connection ends after the headers, short of the body they promise.
void drop(httplib::Response& res)
{
    res.status = 200;
    res.set_content_provider(
        1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
}

// The route's next scripted entry; none when it has none for this call.
std::optional<json> next_script(const std::string& route)
{
    size_t call = g_route_calls[route]++;
    if (!g_config.contains("script") || !g_config["script"].contains(route))
        return std::nullopt;
    const json& list = g_config["script"][route];
    if (call >= list.size() || list[call].is_null())
        return std::nullopt;
    return list[call];
}

// The scripted answer for this request of the route, if any; handled when
// it was sent.
bool scripted(const std::string& route, httplib::Response& res, json* entry_out = nullptr)
{
    auto next = next_script(route);
    if (!next)
        return false;
    const json& entry = *next;
    if (entry_out) {
        *entry_out = entry;
        if (entry.contains("redirect_query"))
            return false;
    }
    if (entry.value("drop", false))
        drop(res);
    else
        send_answer(res, entry);
    return true;
}

std::string random_text(size_t bytes)
{
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string out;
    for (unsigned char c : raw)
        out += "0123456789abcdefghijklmnopqrstuvwxyz"[c % 36];
    return out;
}

std::string challenge_of(const std::string& verifier)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

json user_record(const std::string& id)
{
    json user{{"id", id}, {"aud", "authenticated"}, {"role", "authenticated"}};
    const json& known = g_users[id];
    user["email"] = known.value("email", "");
    user["user_metadata"] = known.value("user_metadata", json::object());
    user["app_metadata"] = {{"provider", "apple"}};
    return user;
}

json issue_tokens(const std::string& user)
{
    ++g_issued;
    std::string access = "at-" + std::to_string(g_issued) + "-" + random_text(16);
    std::string refresh = "rt-" + std::to_string(g_issued) + "-" + random_text(8);
    g_access[access] = user;
    g_refresh[refresh] = user;
    int64_t expires_in = g_config.value("expires_in", 3600);
    return {{"access_token", access},   {"token_type", "bearer"},
            {"expires_in", expires_in}, {"expires_at", static_cast<int64_t>(std::time(nullptr)) + expires_in},
            {"refresh_token", refresh}, {"user", user_record(user)}};
}

bool row_matches(const json& row, const std::map<std::string, std::string>& filters)
{
    for (const auto& [column, value] : filters) {
        if (column == "select")
            continue;
        auto it = row.find(column);
        if (it == row.end())
            return false;
        std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        if ("eq." + text != value)
            return false;
    }
    return true;
}

bool same_key(const std::string& table, const json& a, const json& b)
{
    for (const auto& key : table_keys.at(table))
        if (!a.contains(key) || !b.contains(key) || a[key] != b[key])
            return false;
    return true;
}

void load_config(const char* file)
{
    std::ifstream in(file);
    g_config = json::parse(in);
    g_apikey = g_config.value("apikey", "fake-publishable-key");
    if (g_config.contains("users"))
        for (auto& [id, record] : g_config["users"].items())
            g_users[id] = record;
    if (g_users.empty())
        g_users["user-1"] = {{"email", "ada@example.com"}, {"user_metadata", json::object()}};
    for (const auto& session : g_config.value("sessions", json::array())) {
        g_access[session.at("access_token").get<std::string>()] = session.at("user").get<std::string>();
        if (session.contains("refresh_token"))
            g_refresh[session["refresh_token"].get<std::string>()] = session.at("user").get<std::string>();
    }
    for (const auto& [table, _] : table_keys)
        g_tables[table] = json::array();
    const json tables = g_config.value("tables", json::object());
    for (auto& [table, rows] : tables.items())
        for (const auto& row : rows)
            g_tables[table].push_back(row);
    const json objects = g_config.value("objects", json::object());
    for (auto& [name, path] : objects.items()) {
        std::ifstream object(path.get<std::string>(), std::ios::binary);
        g_objects[name] = std::string(std::istreambuf_iterator<char>(object), {});
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fake_cloud CONFIG.json\n";
        return 2;
    }
    try {
        load_config(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "fake_cloud: bad config: " << e.what() << "\n";
        return 2;
    }
    if (sodium_init() < 0)
        return 1;

    httplib::Server server;
    server.set_payload_max_length(size_t(1) << 31);

    server.Get("/auth/v1/authorize", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        std::string user;
        auto auth = auth_state(req, user);
        log_request(req, "authorize", auth, "", json::object());
        json entry;
        if (scripted("authorize", res, &entry))
            return;
        static const std::set<std::string> known{"provider", "redirect_to", "code_challenge", "code_challenge_method"};
        auto params = strict_query(req, [](const std::string& key) { return known.contains(key); });
        if (!params || params->size() != known.size())
            return error(res, 400, "bad authorize query");
        if ((*params)["code_challenge_method"] != "s256" || (*params)["code_challenge"].size() != 43)
            return error(res, 400, "bad code challenge");
        std::string target = (*params)["redirect_to"];
        if (target.rfind("http://127.0.0.1:", 0) != 0)
            return error(res, 400, "redirect not allowed");
        if (entry.contains("redirect_query")) {
            res.set_redirect(target + "?" + entry["redirect_query"].get<std::string>());
            return;
        }
        std::string sign_in_user = g_config.value("sign_in_user", g_users.begin()->first);
        std::string code = "code" + random_text(12);
        g_codes[code] = {(*params)["code_challenge"], sign_in_user};
        res.set_redirect(target + "?code=" + code);
    });

    server.Post("/auth/v1/token", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        std::string user;
        auto auth = auth_state(req, user);
        auto params = strict_query(req, [](const std::string& key) { return key == "grant_type"; });
        std::string grant = params && params->contains("grant_type") ? (*params)["grant_type"] : "";
        std::string route = "token:" + grant;
        log_request(req, route, auth, "", json::object());
        if (!params || (grant != "pkce" && grant != "refresh_token"))
            return error(res, 400, "bad token query");
        if (access_state(req) != "ok")
            return error(res, 401, "No API key found in request");
        if (scripted(route, res))
            return;
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object())
            return error(res, 400, "bad body");
        if (grant == "pkce") {
            auto code = body.value("auth_code", "");
            auto it = g_codes.find(code);
            if (it == g_codes.end())
                return send_answer(
                    res,
                    {{"status", 404}, {"body", {{"error", "flow_state_not_found"}, {"msg", "invalid flow state"}}}});
            if (challenge_of(body.value("code_verifier", "")) != it->second.challenge)
                return send_answer(res,
                                   {{"status", 400},
                                    {"body",
                                     {{"error", "bad_code_verifier"},
                                      {"msg", "code challenge does not match previously saved code verifier"}}}});
            std::string signed_in = it->second.user;
            g_codes.erase(it);
            return send_answer(res, {{"body", issue_tokens(signed_in)}});
        }
        auto token = body.value("refresh_token", "");
        auto it = g_refresh.find(token);
        if (it == g_refresh.end())
            return send_answer(
                res,
                {{"status", 400},
                 {"body", {{"error", "invalid_grant"}, {"msg", "Invalid Refresh Token: Already Used"}}}});
        std::string owner = it->second;
        g_refresh.erase(it); // spent
        send_answer(res, {{"body", issue_tokens(owner)}});
    });

    auto rest = [](const std::string& verb) {
        return [verb](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(g_mutex);
            std::string table = decode(req.matches[1]);
            std::string user;
            auto auth = auth_state(req, user);
            std::string route = verb + ":" + table;
            log_request(req, route, auth, user, {{"body", req.body}});
            if (access_state(req) != "ok")
                return error(res, 401, "No API key found in request");
            if (!table_keys.contains(table))
                return error(res, 404, "relation \"public." + table + "\" does not exist");
            const auto& columns = table_columns.at(table);
            auto params = strict_query(req, [&](const std::string& key) {
                return columns.contains(key) || (verb == "select" && key == "select");
            });
            if (!params)
                return error(res, 400, "bad query");
            for (const auto& [key, value] : *params)
                if (key != "select" && value.rfind("eq.", 0) != 0)
                    return error(res, 400, "bad filter");
            if (scripted(route, res))
                return;
            if (auth != "ok")
                return error(res, 401, "JWT expired");
            json& rows = g_tables[table];
            if (verb == "select") {
                if (params->size() < 1 || (*params)["select"] != "*")
                    return error(res, 400, "bad select");
                json out = json::array();
                for (const auto& row : rows)
                    if (row.value("user_id", "") == user && row_matches(row, *params))
                        out.push_back(row);
                return send_answer(res, {{"body", out}});
            }
            if (verb == "delete") {
                if (params->empty())
                    return error(res, 400, "DELETE requires a WHERE clause");
                json kept = json::array();
                for (const auto& row : rows)
                    if (!(row.value("user_id", "") == user && row_matches(row, *params)))
                        kept.push_back(row);
                rows = kept;
                res.status = 204;
                return;
            }
            if (!params->empty())
                return error(res, 400, "bad query");
            auto body = json::parse(req.body, nullptr, false);
            if (body.is_object())
                body = json::array({body});
            if (!body.is_array())
                return error(res, 400, "bad body");
            bool merge = header(req, "Prefer").find("resolution=merge-duplicates") != std::string::npos;
            for (const auto& row : body) {
                if (!row.is_object() || row.value("user_id", "") != user)
                    return error(res, 403, "new row violates row-level security policy");
                for (auto& [key, _] : row.items())
                    if (!columns.contains(key))
                        return error(res, 400, "column \"" + key + "\" does not exist");
            }
            for (const auto& row : body) {
                bool replaced = false;
                for (auto& old : rows)
                    if (same_key(table, old, row)) {
                        if (!merge)
                            return error(res, 409, "duplicate key value violates unique constraint");
                        for (auto& [key, value] : row.items())
                            old[key] = value;
                        replaced = true;
                    }
                if (!replaced)
                    rows.push_back(row);
            }
            res.status = 201;
        };
    };
    server.Get(R"(/rest/v1/([^/]+))", rest("select"));
    server.Post(R"(/rest/v1/([^/]+))", rest("upsert"));
    server.Delete(R"(/rest/v1/([^/]+))", rest("delete"));

    auto object = [](const std::string& verb) {
        return [verb](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(g_mutex);
            std::string user;
            auto auth = auth_state(req, user);
            std::string route = "object:" + verb;
            log_request(req, route, auth, user, {{"size", req.body.size()}});
            if (access_state(req) != "ok")
                return error(res, 401, "No API key found in request");
            auto params = strict_query(req, [](const std::string&) { return false; });
            // Bucket and object path, segment by segment, as sent.
            std::string path = raw_path(req).substr(std::strlen("/storage/v1/object/"));
            std::vector<std::string> segments;
            std::istringstream in(path);
            for (std::string segment; std::getline(in, segment, '/');) {
                if (!encoded_cleanly(segment))
                    return error(res, 400, "bad path");
                segment = decode(segment);
                if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos)
                    return error(res, 400, "bad path");
                segments.push_back(segment);
            }
            if (!params || segments.size() < 2 || path.back() == '/')
                return error(res, 400, "bad path");
            if (scripted(route, res))
                return;
            if (auth != "ok")
                return error(res, 401, "jwt expired");
            if (segments[1] != user)
                return error(res, 403, "new row violates row-level security policy");
            std::string name;
            for (const auto& segment : segments)
                name += (name.empty() ? "" : "/") + segment;
            auto it = g_objects.find(name);
            if (verb == "get") {
                if (it == g_objects.end())
                    return send_answer(
                        res,
                        {{"status", 400},
                         {"body", {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}}}});
                res.set_content(it->second, "application/zip");
                return;
            }
            if (verb == "delete") {
                if (it == g_objects.end())
                    return send_answer(
                        res,
                        {{"status", 400},
                         {"body", {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}}}});
                g_objects.erase(it);
                return send_answer(res, {{"body", {{"message", "Successfully deleted"}}}});
            }
            if (it != g_objects.end() && header(req, "x-upsert") != "true")
                return send_answer(
                    res,
                    {{"status", 400},
                     {"body",
                      {{"statusCode", "409"}, {"error", "Duplicate"}, {"message", "The resource already exists"}}}});
            g_objects[name] = req.body;
            send_answer(res, {{"body", {{"Key", name}}}});
        };
    };
    server.Get(R"(/storage/v1/object/.*)", object("get"));
    server.Post(R"(/storage/v1/object/.*)", object("upload"));
    server.Delete(R"(/storage/v1/object/.*)", object("delete"));

    // The AI function and the web search, answered per kind ("ai:KIND") and
    // "search". Unscripted they answer nothing usable. A delay is slept
    // without the lock, so other requests go on meanwhile.
    auto function = [](bool search) {
        return [search](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(g_mutex);
            std::string user;
            auto auth = auth_state(req, user);
            json body = json::parse(req.body, nullptr, false);
            std::string route =
                search ? "search" : "ai:" + (body.is_object() ? body.value("kind", std::string()) : std::string());
            log_request(req, route, auth, user, {{"body", req.body}});
            if (access_state(req) != "ok")
                return error(res, 401, "No API key found in request");
            if (auth != "ok")
                return error(res, 401, "Invalid JWT");
            auto entry = next_script(route);
            lock.unlock();
            if (!entry)
                return send_answer(
                    res, search ? json{{"body", {{"results", json::array()}}}} : json{{"body", {{"text", ""}}}});
            if (entry->contains("delay_ms"))
                std::this_thread::sleep_for(std::chrono::milliseconds(entry->value("delay_ms", 0)));
            if (entry->value("drop", false))
                return drop(res);
            send_answer(res, *entry);
        };
    };
    server.Post("/functions/v1/gemini-proxy", function(false));
    server.Post("/functions/v1/firecrawl-proxy", function(true));

    server.Get("/__state", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        json tables = json::object();
        for (const auto& [table, rows] : g_tables)
            tables[table] = rows;
        json objects = json::object();
        for (const auto& [name, bytes] : g_objects)
            objects[name] = bytes.size();
        res.set_content(json{{"tables", tables}, {"objects", objects}}.dump(), "application/json");
    });
    server.Get(R"(/__object/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        auto it = g_objects.find(req.matches[1]);
        if (it == g_objects.end())
            return error(res, 404, "no such object");
        res.set_content(it->second, "application/zip");
    });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "fake_cloud: cannot listen\n";
        return 1;
    }
    std::cout << port << "\n" << std::flush;
    return server.listen_after_bind() ? 0 : 1;
}
