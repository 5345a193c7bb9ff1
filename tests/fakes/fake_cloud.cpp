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
//   "admins": [ID]           users that is_admin answers true for; they
//                            read feedback, sign its files and delete any
//                            post or comment. A user's "created_at" counts
//                            in admin_metrics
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
// {"redirect_query": "error=access_denied"}; any ANSWER may ask for a
// hostile body instead (scripted.h: "repeat", "gzip", "drip"). The AI function and the search
// also take "delay_ms": N, slept before answering.
//
// Query strings are checked strictly, as an injected filter would show: a
// parameter the route does not know, a parameter given twice, or a reserved
// character that is not percent-encoded gets 400.
//
// The community's routes: "select:TABLE", "insert:TABLE", "delete:TABLE"
// (feedback_posts, feedback_comments, feedback_votes, feedback), "rpc:NAME"
// (toggle_feedback_vote, is_admin, admin_metrics), "attachment:upload" (the
// feedback-attachments bucket), "object:sign", "object:signed" (a download
// through a signed address).
//
// GET /__state answers {"tables": {TABLE: [ROW]}, "objects": {NAME: SIZE}};
// GET /__object/BUCKET/PATH answers the object's bytes. Neither is logged.

#include "platform/base64.h"
#include "platform/json.h"
#include "scripted.h"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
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

// Only unreserved characters, well-formed %XX escapes and those in `also`.
bool encoded_cleanly(const std::string& text, std::string_view also = {})
{
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~'
            || also.find(c) != std::string_view::npos)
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
// `also`: characters a value may hold unencoded.
std::optional<std::map<std::string, std::string>> strict_query(const httplib::Request& req,
                                                               const std::function<bool(const std::string&)>& known,
                                                               std::string_view also = {})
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
        if (!encoded_cleanly(key) || !encoded_cleanly(value, also))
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
    const json plain = spec.contains("body") ? spec["body"] : json::object();
    if (scripted::hostile(res, spec, plain.is_string() ? plain.get<std::string>() : plain.dump()))
        return;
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

// A POST body of one row or an array of rows; none when it is neither.
std::optional<json> posted_rows(const httplib::Request& req)
{
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_object())
        body = json::array({body});
    if (!body.is_array())
        return std::nullopt;
    return body;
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
bool answer_scripted(const std::string& route, httplib::Response& res, json* entry_out = nullptr)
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

// ---- the community: forum, feedback, administration --------------------------
// Posts and comments are anyone's to read; a signed-in user inserts rows in
// their own name and deletes their own, an administrator anyone's. Feedback
// rows may come signed out, attachments too (with the publishable key as
// bearer); only administrators read feedback and sign its files. These
// routes are added before the generic ones above them in the matching order.

const std::set<std::string> community_tables = {"feedback_posts", "feedback_comments", "feedback_votes", "feedback"};
const std::vector<std::string> post_columns = {"id",   "user_id", "author", "kind",      "title",
                                               "body", "status",  "votes",  "created_at"};
const std::vector<std::string> comment_columns = {"id", "user_id", "author", "body", "created_at"};
const std::map<std::string, std::set<std::string>> insert_columns = {
    {"feedback_posts", {"user_id", "author", "kind", "title", "body"}},
    {"feedback_comments", {"post_id", "user_id", "author", "body"}},
    {"feedback", {"app_version", "attachments", "category", "email", "message", "platform", "source", "user_id"}},
};
std::map<std::string, std::string> g_signed; // signing token -> object name
size_t g_community_ids = 0;
int64_t g_last_micros = 0;

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : ",") + part;
    return out;
}

bool is_admin(const std::string& user)
{
    for (const auto& admin : g_config.value("admins", json::array()))
        if (admin == user)
            return true;
    return false;
}

// Strictly increasing timestamps, so "newest first" is never a tie.
std::string timestamp_now()
{
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    g_last_micros = std::max(micros, g_last_micros + 1);
    std::time_t seconds = g_last_micros / 1'000'000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(g_last_micros % 1'000'000));
    return text;
}

// Seconds since the epoch of a stored "YYYY-MM-DDTHH:MM:SS…" text; 0 when unreadable.
int64_t seconds_of(const json& row)
{
    std::tm utc{};
    std::istringstream in(row.value("created_at", ""));
    in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
    return in.fail() ? 0 : static_cast<int64_t>(timegm(&utc));
}

// PostgREST's own list and wildcard characters may stand unencoded in a value.
std::optional<std::map<std::string, std::string>> community_query(const httplib::Request& req,
                                                                  const std::set<std::string>& known)
{
    return strict_query(
        req, [&](const std::string& key) { return known.contains(key); }, ",*");
}

json project(const json& row, const std::vector<std::string>& columns)
{
    json out = json::object();
    for (const auto& column : columns)
        out[column] = row.contains(column) ? row[column] : json(nullptr);
    return out;
}

json* find_post(const std::string& id)
{
    for (auto& post : g_tables["feedback_posts"])
        if (post.value("id", "") == id)
            return &post;
    return nullptr;
}

void community_select(const std::string& table, const httplib::Request& req, httplib::Response& res,
                      const std::string& auth, const std::string& user)
{
    static const std::map<std::string, std::set<std::string>> known = {
        {"feedback_posts", {"select", "order"}},
        {"feedback_comments", {"post_id", "select", "order"}},
        {"feedback_votes", {"select"}},
        {"feedback", {"select", "order", "limit"}},
    };
    auto params = community_query(req, known.at(table));
    if (!params)
        return error(res, 400, "bad query");
    auto& p = *params;
    json out = json::array();
    if (table == "feedback_posts") {
        if (p["select"] != join(post_columns) || p["order"] != "votes.desc,created_at.desc")
            return error(res, 400, "bad select or order");
        std::vector<json> rows(g_tables[table].begin(), g_tables[table].end());
        std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
            auto va = a.value("votes", 0), vb = b.value("votes", 0);
            return va != vb ? va > vb : a.value("created_at", "") > b.value("created_at", "");
        });
        for (const auto& row : rows)
            out.push_back(project(row, post_columns));
    } else if (table == "feedback_comments") {
        if (p["select"] != join(comment_columns) || p["order"] != "created_at.asc" || !p["post_id"].starts_with("eq."))
            return error(res, 400, "bad select, order or filter");
        std::vector<json> rows;
        for (const auto& row : g_tables[table])
            if ("eq." + row.value("post_id", "") == p["post_id"])
                rows.push_back(row);
        std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
            return a.value("created_at", "") < b.value("created_at", "");
        });
        for (const auto& row : rows)
            out.push_back(project(row, comment_columns));
    } else if (table == "feedback_votes") {
        if (p["select"] != "post_id")
            return error(res, 400, "bad select");
        for (const auto& row : g_tables[table])
            if (auth == "ok" && row.value("user_id", "") == user)
                out.push_back(project(row, {"post_id"}));
    } else {
        bool counted = p.contains("limit") && !p["limit"].empty() && p["limit"].size() < 10
            && p["limit"].find_first_not_of("0123456789") == std::string::npos;
        if (p["select"] != "*" || p["order"] != "created_at.desc" || !counted)
            return error(res, 400, "bad select, order or limit");
        size_t limit = std::stoul(p["limit"]);
        std::vector<json> rows(g_tables[table].begin(), g_tables[table].end());
        std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
            return a.value("created_at", "") > b.value("created_at", "");
        });
        // Row-level rules: only administrators see feedback.
        for (const auto& row : rows)
            if (auth == "ok" && is_admin(user) && out.size() < limit)
                out.push_back(row);
    }
    send_answer(res, {{"body", out}});
}

void community_insert(const std::string& table, const httplib::Request& req, httplib::Response& res,
                      const std::string& auth, const std::string& user)
{
    if (table == "feedback_votes")
        return error(res, 403, "permission denied for table feedback_votes");
    std::set<std::string> known;
    if (table != "feedback")
        known.insert("select");
    auto params = community_query(req, known);
    if (!params)
        return error(res, 400, "bad query");
    if (table != "feedback" && auth != "ok")
        return error(res, 401, "JWT expired");
    auto posted = posted_rows(req);
    if (!posted)
        return error(res, 400, "bad body");
    const json& body = *posted;
    const auto& columns = insert_columns.at(table);
    for (const auto& row : body) {
        if (!row.is_object())
            return error(res, 400, "bad body");
        for (auto& [key, _] : row.items())
            if (!columns.contains(key))
                return error(res, 400, "column \"" + key + "\" does not exist");
        // Signed out (or with the key as bearer) a row names no user; signed in, only its own.
        bool own = auth == "ok" ? row.value("user_id", user) == user : !row.contains("user_id");
        if (!own)
            return error(res, 403, "new row violates row-level security policy");
        if (table == "feedback_posts" && row.value("kind", "") != "bug" && row.value("kind", "") != "feature"
            && row.value("kind", "") != "question")
            return error(res, 400, "new row violates check constraint \"feedback_posts_kind_check\"");
        if (table == "feedback_comments" && !find_post(row.value("post_id", "")))
            return error(res, 409, "insert violates foreign key constraint \"feedback_comments_post_id_fkey\"");
    }
    json stored = json::array();
    for (auto row : body) {
        std::string prefix = table == "feedback_posts" ? "post-" : table == "feedback_comments" ? "comment-" : "fb-";
        json full{{"id", prefix + std::to_string(++g_community_ids)}};
        for (auto& [key, value] : row.items())
            full[key] = value;
        if (table == "feedback_posts") {
            full["status"] = "open";
            full["votes"] = 0;
        }
        full["created_at"] = timestamp_now();
        g_tables[table].push_back(full);
        stored.push_back(full);
    }
    res.status = 201;
    if (header(req, "Prefer") != "return=representation")
        return;
    const auto& columns_out = table == "feedback_posts" ? post_columns : comment_columns;
    if ((*params)["select"] != join(columns_out))
        return error(res, 400, "bad select");
    json out = json::array();
    for (const auto& row : stored)
        out.push_back(project(row, columns_out));
    send_answer(res, {{"status", 201}, {"body", out}});
}

void community_delete(const std::string& table, const httplib::Request& req, httplib::Response& res,
                      const std::string& auth, const std::string& user)
{
    if (table != "feedback_posts" && table != "feedback_comments")
        return error(res, 403, "permission denied for table " + table);
    auto params = community_query(req, {"id"});
    if (!params || !(*params)["id"].starts_with("eq."))
        return error(res, 400, "DELETE requires a WHERE clause");
    if (auth != "ok")
        return error(res, 401, "JWT expired");
    std::string id = (*params)["id"].substr(3);
    std::set<std::string> gone_posts;
    json kept = json::array();
    for (const auto& row : g_tables[table]) {
        bool allowed = row.value("user_id", "") == user || is_admin(user);
        if (row.value("id", "") == id && allowed) {
            if (table == "feedback_posts")
                gone_posts.insert(id);
            continue;
        }
        kept.push_back(row);
    }
    g_tables[table] = kept;
    // A post takes its comments and votes with it.
    for (const char* child : {"feedback_comments", "feedback_votes"}) {
        json left = json::array();
        for (const auto& row : g_tables[child])
            if (!gone_posts.contains(row.value("post_id", "")))
                left.push_back(row);
        g_tables[child] = left;
    }
    res.status = 204;
}

json toggle_vote(json& post, const std::string& user)
{
    const std::string post_id = post.value("id", "");
    json& votes = g_tables["feedback_votes"];
    bool had = false;
    json left = json::array();
    for (const auto& row : votes) {
        if (row.value("post_id", "") == post_id && row.value("user_id", "") == user)
            had = true;
        else
            left.push_back(row);
    }
    if (!had)
        left.push_back({{"post_id", post_id}, {"user_id", user}});
    votes = left;
    int64_t count = post.value("votes", int64_t(0)) + (had ? -1 : 1);
    post["votes"] = count;
    return json::array({{{"voted", !had}, {"votes", count}}});
}

// What an administrator's overview counts, from the fake's own state.
json metrics_now()
{
    const int64_t now = std::time(nullptr);
    auto within = [now](const json& row, int64_t days) {
        int64_t at = seconds_of(row);
        return at > 0 && now - at <= days * 86400;
    };
    int64_t users_7 = 0, users_30 = 0, feedback_7 = 0;
    for (const auto& [_, record] : g_users) {
        users_7 += within(record, 7) ? 1 : 0;
        users_30 += within(record, 30) ? 1 : 0;
    }
    json by_category = json::object();
    for (const auto& row : g_tables["feedback"]) {
        feedback_7 += within(row, 7) ? 1 : 0;
        std::string category = row.value("category", "other");
        by_category[category] = by_category.value(category, 0) + 1;
    }
    return {{"users_total", g_users.size()},      {"users_last_7d", users_7},
            {"users_last_30d", users_30},         {"projects_total", g_tables["projects"].size()},
            {"feedback_last_7d", feedback_7},     {"feedback_total", g_tables["feedback"].size()},
            {"feedback_by_category", by_category}};
}

// The object name (bucket/path) of a storage address after `prefix`, each
// segment decoded; none when a segment is not cleanly encoded, empty or a
// dot segment.
std::optional<std::string> object_name(const httplib::Request& req, const std::string& prefix)
{
    std::string path = raw_path(req).substr(prefix.size());
    std::string name;
    std::istringstream in(path);
    for (std::string segment; std::getline(in, segment, '/');) {
        if (!encoded_cleanly(segment))
            return std::nullopt;
        segment = decode(segment);
        if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos)
            return std::nullopt;
        name += (name.empty() ? "" : "/") + segment;
    }
    if (name.empty() || path.back() == '/')
        return std::nullopt;
    return name;
}

void not_found(httplib::Response& res)
{
    send_answer(
        res,
        {{"status", 400}, {"body", {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}}}});
}

void add_community_routes(httplib::Server& server)
{
    for (const auto& table : community_tables)
        if (!g_tables.contains(table))
            g_tables[table] = json::array();

    auto rest = [](const std::string& verb) {
        return [verb](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(g_mutex);
            std::string table = req.matches[1];
            std::string user;
            auto auth = auth_state(req, user);
            std::string route = verb + ":" + table;
            log_request(req, route, auth, user, {{"body", req.body}});
            if (access_state(req) != "ok")
                return error(res, 401, "No API key found in request");
            if (answer_scripted(route, res))
                return;
            if (auth == "wrong")
                return error(res, 401, "JWT expired");
            if (verb == "select")
                return community_select(table, req, res, auth, user);
            if (verb == "insert")
                return community_insert(table, req, res, auth, user);
            community_delete(table, req, res, auth, user);
        };
    };
    const std::string tables = R"(/rest/v1/(feedback_posts|feedback_comments|feedback_votes|feedback))";
    server.Get(tables, rest("select"));
    server.Post(tables, rest("insert"));
    server.Delete(tables, rest("delete"));

    server.Post(R"(/rest/v1/rpc/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        std::string name = decode(req.matches[1]);
        std::string user;
        auto auth = auth_state(req, user);
        std::string route = "rpc:" + name;
        log_request(req, route, auth, user, {{"body", req.body}});
        if (access_state(req) != "ok")
            return error(res, 401, "No API key found in request");
        if (!raw_query(req).empty())
            return error(res, 400, "bad query");
        if (answer_scripted(route, res))
            return;
        if (auth != "ok")
            return error(res, 401, "JWT expired");
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object())
            return error(res, 400, "bad body");
        if (name == "toggle_feedback_vote") {
            if (body.size() != 1 || !body.contains("p_post") || !body["p_post"].is_string())
                return error(res, 400, "bad arguments");
            json* post = find_post(body["p_post"]);
            if (!post)
                return error(res, 400, "post not found");
            return send_answer(res, {{"body", toggle_vote(*post, user)}});
        }
        if (name == "is_admin" || name == "admin_metrics") {
            if (!body.empty())
                return error(res, 400, "bad arguments");
            if (name == "is_admin")
                return send_answer(res, {{"body", is_admin(user)}});
            if (!is_admin(user))
                return error(res, 403, "not an administrator");
            return send_answer(res, {{"body", metrics_now()}});
        }
        error(res, 404, "Could not find the function public." + name);
    });

    // Uploads to the attachments bucket never overwrite.
    server.Post(
        R"(/storage/v1/object/feedback-attachments/.*)", [](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(g_mutex);
            std::string user;
            auto auth = auth_state(req, user);
            log_request(req, "attachment:upload", auth, user, {{"size", req.body.size()}});
            if (access_state(req) != "ok")
                return error(res, 401, "No API key found in request");
            auto name = object_name(req, "/storage/v1/object/");
            if (!name || !raw_query(req).empty())
                return error(res, 400, "bad path");
            if (answer_scripted("attachment:upload", res))
                return;
            if (auth != "ok" && auth != "key")
                return error(res, 401, "jwt expired");
            if (req.has_header("x-upsert"))
                return error(res, 403, "new row violates row-level security policy");
            if (g_objects.contains(*name))
                return send_answer(
                    res,
                    {{"status", 400},
                     {"body",
                      {{"statusCode", "409"}, {"error", "Duplicate"}, {"message", "The resource already exists"}}}});
            g_objects[*name] = req.body;
            send_answer(res, {{"body", {{"Key", *name}}}});
        });

    const std::string sign_prefix = "/storage/v1/object/sign/";
    server.Post(R"(/storage/v1/object/sign/feedback-attachments/.*)",
                [sign_prefix](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(g_mutex);
                    std::string user;
                    auto auth = auth_state(req, user);
                    log_request(req, "object:sign", auth, user, {{"body", req.body}});
                    if (access_state(req) != "ok")
                        return error(res, 401, "No API key found in request");
                    auto name = object_name(req, sign_prefix);
                    if (!name || !raw_query(req).empty())
                        return error(res, 400, "bad path");
                    if (answer_scripted("object:sign", res))
                        return;
                    if (auth != "ok")
                        return error(res, 401, "jwt expired");
                    if (!is_admin(user))
                        return error(res, 403, "new row violates row-level security policy");
                    auto body = json::parse(req.body, nullptr, false);
                    if (!body.is_object() || body.value("expiresIn", 0) <= 0)
                        return error(res, 400, "expiresIn is required");
                    if (!g_objects.contains(*name))
                        return not_found(res);
                    std::string token = random_text(24);
                    g_signed[token] = *name;
                    send_answer(res,
                                {{"body",
                                  {{"signedURL",
                                    "/object/sign/" + raw_path(req).substr(sign_prefix.size()) + "?token=" + token}}}});
                });

    // A signed address: the token alone opens it.
    server.Get(R"(/storage/v1/object/sign/feedback-attachments/.*)",
               [sign_prefix](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(g_mutex);
                   std::string user;
                   log_request(req, "object:signed", auth_state(req, user), user, json::object());
                   auto name = object_name(req, sign_prefix);
                   auto params = strict_query(req, [](const std::string& key) { return key == "token"; });
                   if (!name || !params)
                       return error(res, 400, "bad path");
                   auto it = g_signed.find((*params)["token"]);
                   if (it == g_signed.end() || it->second != *name || !g_objects.contains(*name))
                       return error(res, 400, "InvalidSignature");
                   res.set_content(g_objects[*name], "application/octet-stream");
               });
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
    add_community_routes(server);

    server.Get("/auth/v1/authorize", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        std::string user;
        auto auth = auth_state(req, user);
        log_request(req, "authorize", auth, "", json::object());
        json entry;
        if (answer_scripted("authorize", res, &entry))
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
        if (answer_scripted(route, res))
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
            if (answer_scripted(route, res))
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
            auto posted = posted_rows(req);
            if (!posted)
                return error(res, 400, "bad body");
            const json& body = *posted;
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
            if (answer_scripted(route, res))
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
