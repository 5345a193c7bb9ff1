// A fake of the database provider's management service on an ephemeral
// loopback port: projects, organisations, project details, key listings and
// the SQL query endpoint, which runs the SQL in a real PostgreSQL database of
// its own per project. Prints its port on its first line, then runs until
// killed.
//
//   fake_dbapi CONFIG.json
//
// CONFIG, every key optional:
//   "log": "FILE"          each request appends one JSON line:
//                          {"route","method","path","query","auth","body"};
//                          "auth" is "ok", "missing" or "wrong" (never the
//                          header); a creation's `db_pass` is logged only as
//                          "hex36" or "other"
//   "token": "T"           the one bearer token accepted (default
//                          "sbp_fake_token"); any other gets 401
//   "database_prefix": "P" the project REF's database is P_REF (default
//                          "fake"), created on its first query; PostgreSQL is
//                          found through the PG* environment variables
//   "organizations": [...] GET /v1/organizations (default one, "org-1")
//   "projects": [{"ref","name"}, ...] the projects that exist at start
//   "keys": {"REF": [...]} a project's key listing (default: "anon" and
//                          "service_role" keys derived from the reference)
//   "keys_empty_calls": N  the first N key listings of each project are []
//   "scripts": {ROUTE: SCRIPT} scripted answers (scripted.h) in place of the
//                          fake's own, after the token check; ROUTE is one of
//                          "projects", "create", "organizations", "project",
//                          "keys", "query"
//
// The query endpoint answers 201 with the rows of the last statement as JSON
// objects, or 400 with {"message": PostgreSQL's own error text}. A project
// that does not exist gets 404.

#include "scripted.h"

#include <libpq-fe.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>

namespace {

json g_config;
std::unique_ptr<scripted::Scripts> g_scripts;
std::unique_ptr<scripted::Log> g_log;
std::string g_bearer;
std::string g_prefix;

std::mutex g_mutex; // guards the three below, new references and every PostgreSQL call
json g_projects;    // the projects, in creation order
std::map<std::string, size_t> g_key_calls;
std::map<std::string, bool> g_databases; // references whose database exists

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// A connection to `dbname`, or to the environment's database when empty.
Conn connect(const std::string& dbname)
{
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {dbname.empty() ? nullptr : dbname.c_str(), nullptr};
    return Conn(PQconnectdbParams(keys, values, 0));
}

std::string pg_error(const std::string& text)
{
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string database_of(const std::string& ref)
{
    return g_prefix + "_" + ref;
}

// Creates the project's database once. Caller holds g_mutex.
std::optional<std::string> ensure_database(const std::string& ref)
{
    if (g_databases[ref])
        return std::nullopt;
    Conn admin = connect("");
    if (PQstatus(admin.get()) != CONNECTION_OK)
        return pg_error(PQerrorMessage(admin.get()));
    std::string name = database_of(ref);
    char* quoted = PQescapeIdentifier(admin.get(), name.c_str(), name.size());
    if (!quoted)
        return pg_error(PQerrorMessage(admin.get()));
    std::string sql = "CREATE DATABASE " + std::string(quoted);
    PQfreemem(quoted);
    PgResult made(PQexec(admin.get(), sql.c_str()));
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK)
        return pg_error(PQresultErrorMessage(made.get()));
    g_databases[ref] = true;
    return std::nullopt;
}

// Runs the SQL in the project's database: the rows of the last statement, or
// PostgreSQL's error text.
std::expected<json, std::string> run_query(const std::string& ref, const std::string& sql)
{
    std::lock_guard lock(g_mutex);
    if (auto error = ensure_database(ref))
        return std::unexpected(*error);
    Conn conn = connect(database_of(ref));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return std::unexpected(pg_error(PQerrorMessage(conn.get())));
    PgResult result(PQexec(conn.get(), sql.c_str()));
    auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
        return std::unexpected(pg_error(PQresultErrorMessage(result.get())));
    json rows = json::array();
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        json row = json::object();
        for (int c = 0; c < PQnfields(result.get()); ++c)
            row[PQfname(result.get(), c)] =
                PQgetisnull(result.get(), r, c) ? json(nullptr) : json(PQgetvalue(result.get(), r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Caller holds g_mutex.
std::string new_reference()
{
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> letter(0, 25);
    std::string ref;
    for (int i = 0; i < 20; ++i)
        ref += char('a' + letter(random));
    return ref;
}

json project_record(const json& p)
{
    return {{"id", p["ref"]},
            {"ref", p["ref"]},
            {"organization_id", p.value("organization_id", "org-1")},
            {"organization_slug", p.value("organization_id", "org-1")},
            {"name", p["name"]},
            {"region", p.value("region", "us-east-1")},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"status", "ACTIVE_HEALTHY"},
            {"database", {{"host", "db." + p["ref"].get<std::string>() + ".test"}, {"version", "15"}}}};
}

// Caller holds g_mutex.
const json* find_project(const std::string& ref)
{
    for (const auto& p : g_projects)
        if (p["ref"] == ref)
            return &p;
    return nullptr;
}

void send_json(httplib::Response& res, int status, const json& body)
{
    scripted::send(res, {{"status", status}, {"json", body}});
}

// Answers 404 when the project does not exist. Caller holds g_mutex.
bool answered_missing(const std::string& ref, httplib::Response& res)
{
    if (find_project(ref))
        return false;
    send_json(res, 404, {{"message", "Project not found"}});
    return true;
}

// Logs the request, checks the token and applies a route's script; true when
// the request has been answered.
bool intercept(const std::string& route, const httplib::Request& req, httplib::Response& res, json body)
{
    std::string auth = scripted::credential(req, "Authorization", g_bearer);
    g_log->write({{"route", route},
                  {"method", req.method},
                  {"path", scripted::raw_path(req)},
                  {"query", scripted::raw_query(req)},
                  {"auth", auth},
                  {"body", std::move(body)}});
    if (auth != "ok") {
        send_json(res, 401, {{"message", "Unauthorized"}});
        return true;
    }
    if (auto answer = g_scripts->next(route)) {
        scripted::send(res, *answer);
        return true;
    }
    return false;
}

json parsed_body(const httplib::Request& req)
{
    json body = json::parse(req.body, nullptr, false);
    return body.is_discarded() ? json(req.body) : body;
}

} // namespace

int main(int argc, char** argv)
{
    auto config = scripted::read_config(argc, argv, "fake_dbapi");
    if (!config)
        return 2;
    g_config = *config;
    g_scripts = std::make_unique<scripted::Scripts>(g_config.value("scripts", json::object()));
    g_log = std::make_unique<scripted::Log>(g_config.value("log", ""));
    g_bearer = "Bearer " + g_config.value("token", std::string("sbp_fake_token"));
    g_prefix = g_config.value("database_prefix", std::string("fake"));
    g_projects = g_config.value("projects", json::array());

    httplib::Server server;

    server.Get("/v1/projects", [](const httplib::Request& req, httplib::Response& res) {
        if (intercept("projects", req, res, nullptr))
            return;
        std::lock_guard lock(g_mutex);
        json list = json::array();
        for (const auto& p : g_projects)
            list.push_back(project_record(p));
        send_json(res, 200, list);
    });

    server.Post("/v1/projects", [](const httplib::Request& req, httplib::Response& res) {
        json body = parsed_body(req);
        if (body.is_object() && body.contains("db_pass")) {
            static const std::regex hex36("[0-9a-f]{36}");
            bool shaped = body["db_pass"].is_string() && std::regex_match(body["db_pass"].get<std::string>(), hex36);
            body["db_pass"] = shaped ? "hex36" : "other";
        }
        if (intercept("create", req, res, body))
            return;
        if (!body.is_object() || !body["name"].is_string()) {
            send_json(res, 400, {{"message", "name is required"}});
            return;
        }
        json project{{"name", body["name"]},
                     {"organization_id", body.value("organization_slug", body.value("organization_id", "org-1"))},
                     {"region", body.value("region", "us-east-1")}};
        {
            std::lock_guard lock(g_mutex);
            project["ref"] = new_reference();
            g_projects.push_back(project);
        }
        json record = project_record(project);
        record["status"] = "COMING_UP";
        send_json(res, 201, record);
    });

    server.Get("/v1/organizations", [](const httplib::Request& req, httplib::Response& res) {
        if (intercept("organizations", req, res, nullptr))
            return;
        send_json(
            res, 200,
            g_config.value("organizations", json::array({{{"id", "org-1"}, {"name", "Mine"}, {"slug", "org-1"}}})));
    });

    server.Get(R"(/v1/projects/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        if (intercept("project", req, res, nullptr))
            return;
        std::lock_guard lock(g_mutex);
        if (answered_missing(req.matches[1], res))
            return;
        send_json(res, 200, project_record(*find_project(req.matches[1])));
    });

    server.Get(R"(/v1/projects/([^/]+)/api-keys)", [](const httplib::Request& req, httplib::Response& res) {
        if (intercept("keys", req, res, nullptr))
            return;
        std::string ref = req.matches[1];
        std::lock_guard lock(g_mutex);
        if (answered_missing(ref, res))
            return;
        if (g_key_calls[ref]++ < g_config.value("keys_empty_calls", size_t(0))) {
            send_json(res, 200, json::array());
            return;
        }
        json keys = g_config.value("keys", json::object());
        if (keys.contains(ref)) {
            send_json(res, 200, keys[ref]);
            return;
        }
        send_json(res, 200,
                  json::array({{{"name", "anon"}, {"api_key", "anon-key-" + ref}, {"type", "legacy"}},
                               {{"name", "service_role"}, {"api_key", "service-key-" + ref}, {"type", "legacy"}}}));
    });

    server.Post(R"(/v1/projects/([^/]+)/database/query)", [](const httplib::Request& req, httplib::Response& res) {
        json body = parsed_body(req);
        if (intercept("query", req, res, body))
            return;
        std::string ref = req.matches[1];
        {
            std::lock_guard lock(g_mutex);
            if (answered_missing(ref, res))
                return;
        }
        if (!body.is_object() || body.size() != 1 || !body["query"].is_string()) {
            send_json(res, 400, {{"message", "body must be {\"query\": TEXT}"}});
            return;
        }
        auto rows = run_query(ref, body["query"].get<std::string>());
        if (!rows) {
            send_json(res, 400, {{"message", rows.error()}});
            return;
        }
        send_json(res, 201, *rows);
    });

    // Anything else is a request the fake does not know: logged, then 404.
    auto unknown = [](const httplib::Request& req, httplib::Response& res) {
        intercept("unknown", req, res, nullptr);
        send_json(res, 404, {{"message", "not found"}});
    };
    server.Get(".*", unknown);
    server.Post(".*", unknown);
    server.Put(".*", unknown);
    server.Patch(".*", unknown);
    server.Delete(".*", unknown);

    return scripted::listen(server, "fake_dbapi");
}
