// The per-user REST tables (projects, chats, project_env, user_settings):
// select, upsert and delete of the caller's own rows, with equality filters;
// a select also takes `select` (* or one column), `order` (COLUMN.asc),
// `limit` and greater-than filters (gt.VALUE), as a paged read sends them.
// The config may cap the rows of every answer ("max_rows"), have selects
// ignore greater-than filters ("ignore_gt"), change the tables as another
// machine would while a sync reads them ("changes"), hold a request until a
// test lets it go ("holds"), and make one table endless ("endless").

#include "world.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace fake_cloud {

namespace {

// The columns that identify a row, which same_key compares. The second entry is the column endless
// pages number and a one-key read filters on. user_settings has only one.
const std::map<std::string, std::vector<std::string>> table_keys = {
    {"projects", {"user_id", "id"}},
    {"chats", {"user_id", "project_id"}},
    {"project_env", {"user_id", "project_id"}},
    {"user_settings", {"user_id"}},
};
// The columns a filter may name and a posted row may carry.
const std::map<std::string, std::set<std::string>> table_columns = {
    {"projects", {"user_id", "id", "name", "bundle_id"}},
    {"chats", {"user_id", "project_id", "messages"}},
    {"project_env", {"user_id", "project_id", "vars"}},
    {"user_settings", {"user_id", "data"}},
};

// A column's value as filters and ordering compare it.
std::string column_text(const json& row, const std::string& column)
{
    // Strings are taken bare and other values as their JSON text, so numbers compare as text: 10
    // gives "10", which sorts before "9". A missing column gives "".
    auto it = row.find(column);
    return it == row.end() ? "" : it->is_string() ? it->get<std::string>() : it->dump();
}

// Every filter must hold, and a row lacking a filtered column fails. "gt." compares as text, so
// id=gt.p-2 keeps "p-3" but drops "p-10".
bool row_matches(const json& row, const std::map<std::string, std::string>& filters, bool ignore_gt = false)
{
    for (const auto& [column, value] : filters) {
        // Paging keys are not filters. With ignore_gt, greater-than filters are skipped entirely.
        if (column == "select" || column == "order" || column == "limit" || (ignore_gt && value.starts_with("gt.")))
            continue;
        if (!row.contains(column))
            return false;
        std::string text = column_text(row, column);
        if (value.starts_with("gt.") ? !(text > value.substr(3)) : "eq." + text != value)
            return false;
    }
    return true;
}

// The selected rows as a paged read asks for them; none when the paging
// parameters are not understood.
std::optional<json> paged(json rows, const std::map<std::string, std::string>& params,
                          const std::set<std::string>& columns, size_t max_rows)
{
    // Only "COLUMN.asc" on a known column is understood, so "name.desc" fails the read. The sort
    // is stable, so ties keep their stored order.
    if (auto order = params.find("order"); order != params.end()) {
        auto column = order->second.substr(0, order->second.find('.'));
        if (!columns.contains(column) || order->second != column + ".asc")
            return std::nullopt;
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const json& a, const json& b) { return column_text(a, column) < column_text(b, column); });
    }
    if (auto limit = params.find("limit"); limit != params.end()) {
        // A limit must be plain digits. An empty limit or one with a sign fails the read.
        if (limit->second.empty() || limit->second.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        auto count = std::stoul(limit->second);
        if (rows.size() > count)
            rows.erase(rows.begin() + static_cast<long>(count), rows.end());
    }
    // The server's own cap, below whatever limit was asked.
    if (max_rows && rows.size() > max_rows)
        rows.erase(rows.begin() + static_cast<long>(max_rows), rows.end());
    // Callers refuse a read without select before calling, so at() finds it. A single-column
    // select returns {column: value}, or {} for a row without it.
    if (auto select = params.at("select"); select != "*") {
        if (!columns.contains(select))
            return std::nullopt;
        for (auto& row : rows)
            row = row.contains(select) ? json{{select, row[select]}} : json::object();
    }
    return rows;
}

// A row missing any key column never matches, so it is appended rather than merged.
bool same_key(const std::string& table, const json& a, const json& b)
{
    for (const auto& key : table_keys.at(table))
        if (!a.contains(key) || !b.contains(key) || a[key] != b[key])
            return false;
    return true;
}

// Inserts the posted rows, or merges them into rows of the same key when
// the request prefers that.
void upsert(World& world, const std::string& table, const httplib::Request& req, httplib::Response& res,
            const std::string& user)
{
    auto posted = posted_rows(req);
    if (!posted)
        return error(res, 400, "bad body");
    const auto& columns = table_columns.at(table);
    for (const auto& row : *posted) {
        // A row without user_id reads as "" and is refused like another user's row.
        if (!row.is_object() || row.value("user_id", "") != user)
            return error(res, 403, "new row violates row-level security policy");
        for (auto& [key, _] : row.items())
            if (!columns.contains(key))
                return error(res, 400, "column \"" + key + "\" does not exist");
    }
    // Without merge-duplicates, the first key collision answers 409. Rows of the batch already
    // appended stay stored.
    bool merge = scripted::header(req, "Prefer").find("resolution=merge-duplicates") != std::string::npos;
    json& rows = world.tables[table];
    for (const auto& row : *posted) {
        bool replaced = false;
        // Every stored row with the posted key is merged, not just the first one.
        for (auto& old : rows)
            if (same_key(table, old, row)) {
                if (!merge)
                    return error(res, 409, "duplicate key value violates unique constraint");
                // Only the posted columns are overwritten, and the row's other columns keep their
                // values.
                for (auto& [key, value] : row.items())
                    old[key] = value;
                replaced = true;
            }
        if (!replaced)
            rows.push_back(row);
    }
    // Success answers 201 with no body.
    res.status = 201;
}

// Another machine's writes, landing the first time `route` is asked for,
// before it is answered.
void apply_changes(World& world, const std::string& route)
{
    auto changes = world.config.find("changes");
    // world.changed records each route once, so the changes land only on the first request for it.
    if (changes == world.config.end() || !changes->contains(route) || !world.changed.insert(route).second)
        return;
    for (const auto& change : (*changes)[route]) {
        const json inserts = change.value("insert", json::object());
        const json deletes = change.value("delete", json::object());
        for (const auto& [table, row] : inserts.items())
            world.tables[table].push_back(row);
        // Deletes run after inserts. A row goes when all columns of the match equal it, so an
        // empty match empties the table.
        for (const auto& [table, match] : deletes.items()) {
            json kept = json::array();
            for (const auto& row : world.tables[table]) {
                bool matches = true;
                for (const auto& [column, value] : match.items())
                    matches = matches && row.contains(column) && row[column] == value;
                if (!matches)
                    kept.push_back(row);
            }
            world.tables[table] = kept;
        }
    }
}

// A page of a table that never ends: `count` new rows whose keys follow the
// greater-than filter's ("e-" and twelve digits, in order).
json endless_rows(const std::string& table, const std::string& user, const std::map<std::string, std::string>& params,
                  size_t count)
{
    const std::string& key = table_keys.at(table).at(1);
    size_t after = 0;
    // Paging resumes after the filter's number: "gt.e-000000000012" starts at 13. Any other filter
    // starts at 1.
    if (auto gt = params.find(key); gt != params.end() && gt->second.starts_with("gt.e-"))
        after = std::stoull(gt->second.substr(5));
    json rows = json::array();
    for (size_t n = after + 1; n <= after + count; ++n) {
        std::string id = std::to_string(n);
        // Padding to twelve digits keeps text order equal to numeric order, so 13 becomes
        // "e-000000000013".
        id = "e-" + std::string(12 - std::min<size_t>(12, id.size()), '0') + id;
        json row = {{"user_id", user}, {key, id}};
        if (table == "projects")
            row.update({{"name", "Endless"}, {"bundle_id", ""}});
        else if (table == "chats")
            row["messages"] = json::array();
        else if (table == "project_env")
            row["vars"] = json::object();
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

void add_table_routes(httplib::Server& server, World& world)
{
    for (const auto& [table, _] : table_keys)
        if (!world.tables.contains(table))
            world.tables[table] = json::array();

    auto rest = [&world](const std::string& verb) {
        return [&world, verb](const httplib::Request& req, httplib::Response& res) {
            // The captured table name is decoded before it is used, logged or checked.
            std::string table = decode(req.matches[1]);
            std::string route = verb + ":" + table;
            hold_if_asked(world, route);
            std::lock_guard lock(world.mutex);
            auto caller = caller_of(world, req);
            log_request(world, req, route, caller, {{"body", req.body}});
            if (caller.apikey != "ok")
                return error(res, 401, "No API key found in request");
            if (!table_keys.contains(table))
                return error(res, 404, "relation \"public." + table + "\" does not exist");
            const auto& columns = table_columns.at(table);
            // The table's columns are allowed on every verb, and select, order and limit on reads
            // only.
            auto params = strict_query(req, [&](const std::string& key) {
                return columns.contains(key)
                    || (verb == "select" && (key == "select" || key == "order" || key == "limit"));
            });
            if (!params)
                return error(res, 400, "bad query");
            // A filter value must begin with "eq.", or "gt." on reads, so id=neq.x answers 400.
            for (const auto& [key, value] : *params)
                if (key != "select" && key != "order" && key != "limit"
                    && !(value.starts_with("eq.") || (verb == "select" && value.starts_with("gt."))))
                    return error(res, 400, "bad filter");
            // Scripted changes land before scripted answers and the session check, even for a
            // request then refused 401.
            apply_changes(world, route);
            if (answer_scripted(world, route, res))
                return;
            if (caller.auth != "ok")
                return error(res, 401, "JWT expired");
            json& rows = world.tables[table];
            if (verb == "select") {
                if (!params->contains("select"))
                    return error(res, 400, "bad select");
                const bool ignore_gt = world.config.value("ignore_gt", false);
                json out = json::array();
                // A read of one key's row is answered from the rows there are.
                const auto& keys = table_keys.at(table);
                const bool one_key =
                    keys.size() > 1 && params->contains(keys[1]) && params->at(keys[1]).starts_with("eq.");
                // Generated rows come first and matching stored rows follow. paged then sorts,
                // limits and caps them all together.
                if (world.config.value("endless", "") == table && !one_key) {
                    auto limit = params->find("limit");
                    if (limit == params->end() || limit->second.empty()
                        || limit->second.find_first_not_of("0123456789") != std::string::npos)
                        return error(res, 400, "an endless table is read in pages");
                    out = endless_rows(table, caller.user, *params, std::stoul(limit->second));
                }
                // Only the caller's own rows are considered, so a user_id filter naming another
                // user matches nothing.
                for (const auto& row : rows)
                    if (row.value("user_id", "") == caller.user && row_matches(row, *params, ignore_gt))
                        out.push_back(row);
                // A max_rows of 0, the default, means no cap.
                auto page = paged(std::move(out), *params, columns, world.config.value("max_rows", size_t(0)));
                if (!page)
                    return error(res, 400, "bad paging");
                return answer_json(res, 200, *page);
            }
            if (verb == "delete") {
                // A delete needs at least one filter. It removes only the caller's rows that match
                // them all.
                if (params->empty())
                    return error(res, 400, "DELETE requires a WHERE clause");
                json kept = json::array();
                for (const auto& row : rows)
                    if (!(row.value("user_id", "") == caller.user && row_matches(row, *params)))
                        kept.push_back(row);
                rows = kept;
                res.status = 204;
                return;
            }
            // An upsert takes no query, and its rows come only from the body.
            if (!params->empty())
                return error(res, 400, "bad query");
            upsert(world, table, req, res, caller.user);
        };
    };
    server.Get(R"(/rest/v1/([^/]+))", rest("select"));
    server.Post(R"(/rest/v1/([^/]+))", rest("upsert"));
    server.Delete(R"(/rest/v1/([^/]+))", rest("delete"));
}

} // namespace fake_cloud
