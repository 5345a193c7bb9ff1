/*
 * Builds the fake cloud backend's shared state from a JSON config and supplies the helpers its
 * routes share. The World constructor seeds users, sessions, tables and stored objects. Routes
 * then classify the caller with caller_of, log the request, and answer with either a scripted
 * reply or JSON. Query strings and storage paths are checked by encoded_cleanly before decode
 * turns them into text. hold_if_asked counts calls per route under the world's mutex but waits
 * without it, so a held request does not block other routes.
 */
#include "world.h"

#include <sodium.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fake_cloud {

World::World(json config_in)
    : config(std::move(config_in)),
      apikey(config.value("apikey", "fake-publishable-key")),
      scripts(config.value("scripts", json::object())),
      log(config.value("log", ""))
{
    if (config.contains("users"))
        for (auto& [id, record] : config["users"].items())
            users[id] = record;
    // A config with no users still starts with one user, "user-1".
    if (users.empty())
        users["user-1"] = {{"email", "ada@example.com"}, {"user_metadata", json::object()}};
    // at() throws when a session lacks "access_token" or "user", which is how a malformed config
    // makes the constructor throw; "refresh_token" is optional.
    for (const auto& session : config.value("sessions", json::array())) {
        access[session.at("access_token").get<std::string>()] = session.at("user").get<std::string>();
        if (session.contains("refresh_token"))
            refresh[session["refresh_token"].get<std::string>()] = session.at("user").get<std::string>();
    }
    const json start_tables = config.value("tables", json::object());
    // push_back turns the map's new null entry into an array, so a table listed with no rows gets
    // no entry at all.
    for (auto& [table, rows] : start_tables.items())
        for (const auto& row : rows)
            tables[table].push_back(row);
    const json start_objects = config.value("objects", json::object());
    for (auto& [name, path] : start_objects.items()) {
        // Each object's value is a file path whose bytes become the object; a file that cannot be
        // opened leaves the object empty.
        std::ifstream object(path.get<std::string>(), std::ios::binary);
        objects[name] = std::string(std::istreambuf_iterator<char>(object), {});
    }
}

Caller caller_of(const World& world, const httplib::Request& req)
{
    Caller caller;
    caller.apikey = scripted::credential(req, "apikey", world.apikey);
    if (!req.has_header("Authorization")) {
        caller.auth = "missing";
        return caller;
    }
    std::string value = req.get_header_value("Authorization");
    // The prefix is matched case-sensitively with one space, so "bearer abc" counts as "wrong".
    if (!value.starts_with("Bearer ")) {
        caller.auth = "wrong";
        return caller;
    }
    // Seven characters is the length of "Bearer ".
    std::string token = value.substr(7);
    // The publishable key is checked before the access tokens, so a token equal to the key always
    // counts as "key".
    if (token == world.apikey) {
        caller.auth = "key";
        return caller;
    }
    auto it = world.access.find(token);
    if (it == world.access.end()) {
        caller.auth = "wrong";
        return caller;
    }
    caller.auth = "ok";
    caller.user = it->second;
    return caller;
}

void log_request(World& world, const httplib::Request& req, const std::string& route, const Caller& caller,
                 const json& extra)
{
    json line{{"route", route},
              {"method", req.method},
              {"path", scripted::raw_path(req)},
              {"query", scripted::raw_query(req)},
              {"apikey", caller.apikey},
              {"auth", caller.auth},
              {"user", caller.user},
              {"content_type", scripted::header(req, "Content-Type")},
              {"prefer", scripted::header(req, "Prefer")},
              {"x_upsert", scripted::header(req, "x-upsert")}};
    // Extra keys replace standard keys of the same name.
    for (auto& [key, value] : extra.items())
        line[key] = value;
    world.log.write(line);
}

void answer_json(httplib::Response& res, int status, const json& body)
{
    scripted::send(res, {{"status", status}, {"json", body}});
}

void error(httplib::Response& res, int status, const std::string& message)
{
    answer_json(res, status, {{"message", message}});
}

void object_not_found(httplib::Response& res)
{
    // Storage reports a missing object with HTTP status 400 and the string "404" in the body.
    answer_json(res, 400, {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}});
}

bool answer_scripted(World& world, const std::string& route, httplib::Response& res)
{
    auto answer = world.scripts.next(route);
    // No scripted answer left means the route goes on to its own handling.
    if (!answer)
        return false;
    scripted::send(res, *answer);
    return true;
}

namespace {

bool hex_digit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

bool encoded_cleanly(const std::string& text, std::string_view also)
{
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~'
            || also.find(c) != std::string_view::npos)
            continue;
        // The bounds check makes sure both hex digits exist: "a%41" passes, while "a%4" and "%zz"
        // fail.
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Expects text that passed encoded_cleanly, so every % begins two hex digits: "%41b" gives "Ab". A
// % in the last two places is copied as is.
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

std::optional<std::map<std::string, std::string>>
strict_query(const httplib::Request& req, const std::function<bool(const std::string&)>& known, std::string_view also)
{
    std::map<std::string, std::string> params;
    std::string query = scripted::raw_query(req);
    if (query.empty())
        return params;
    std::istringstream in(query);
    // An empty piece, as in "a=1&&b=2", has no '=' and rejects the whole query.
    for (std::string piece; std::getline(in, piece, '&');) {
        auto eq = piece.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        std::string key = piece.substr(0, eq);
        std::string value = piece.substr(eq + 1);
        if (!encoded_cleanly(key) || !encoded_cleanly(value, also))
            return std::nullopt;
        key = decode(key);
        // Duplicates are caught after decoding, so "a=1&%61=2" is refused.
        if (!known(key) || params.contains(key))
            return std::nullopt;
        params[key] = decode(value);
    }
    return params;
}

std::optional<std::string> object_name(const httplib::Request& req, const std::string& prefix)
{
    // `prefix` must be a leading part of the raw path. With prefix "/o/", "/o/pics/a%20b.png"
    // gives "pics/a b.png".
    std::string path = scripted::raw_path(req).substr(prefix.size());
    std::string name;
    std::istringstream in(path);
    for (std::string segment; std::getline(in, segment, '/');) {
        if (!encoded_cleanly(segment))
            return std::nullopt;
        segment = decode(segment);
        // The '/' test catches a segment that was "%2F" before decoding. A leading slash or "a//b"
        // yields an empty segment and is refused.
        if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos)
            return std::nullopt;
        name += (name.empty() ? "" : "/") + segment;
    }
    // getline drops a trailing '/', hence the back() check. name.empty() is tested first, so
    // back() never runs on an empty path.
    if (name.empty() || path.back() == '/')
        return std::nullopt;
    return name;
}

std::optional<json> posted_rows(const httplib::Request& req)
{
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an array and
    // so yields none.
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_object())
        body = json::array({body});
    if (!body.is_array())
        return std::nullopt;
    return body;
}

// Holds the request when "holds" names this call of `route`: creates the
// hold's "held" file, then waits, without the world's lock, until its
// "until" file exists (at most ten minutes).
void hold_if_asked(World& world, const std::string& route)
{
    auto holds = world.config.find("holds");
    if (holds == world.config.end())
        return;
    size_t call = 0;
    {
        std::lock_guard lock(world.mutex);
        // Counts start at 1, so a hold without "call" matches the route's first request.
        call = ++world.held_calls[route];
    }
    for (const auto& hold : *holds) {
        if (hold.value("route", "") != route || hold.value("call", size_t(1)) != call)
            continue;
        const std::filesystem::path held = hold.at("held").get<std::string>();
        const std::filesystem::path until = hold.at("until").get<std::string>();
        // The "held" file tells the test that the request has arrived and is now waiting.
        std::ofstream(held).put('\n');
        std::error_code ec;
        for (int i = 0; i < 60000 && !std::filesystem::exists(until, ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

} // namespace fake_cloud
