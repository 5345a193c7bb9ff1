// The community: forum posts, comments and votes, feedback with its
// attachments, and the administrators' functions. Posts and comments are
// anyone's to read; a signed-in user inserts rows in their own name and
// deletes their own, an administrator anyone's. Feedback rows may come
// signed out, attachments too (with the publishable key as bearer); only
// administrators read feedback and sign its files.

#include "world.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <set>
#include <sstream>
#include <vector>

namespace fake_cloud {

namespace {

// The four tables these routes serve. add_community_routes creates each one as an empty array when
// the world has none, and the route pattern lists the same four names.
const std::set<std::string> community_tables = {"feedback_posts", "feedback_comments", "feedback_votes", "feedback"};
// A post read must name exactly these columns, in this order, in its select, because the select
// text is compared with their comma join. They are also the keys every returned post carries.
const std::vector<std::string> post_columns = {"id",   "user_id", "author", "kind",      "title",
                                               "body", "status",  "votes",  "created_at"};
// The only comment columns a comment read may select, in this order. They are also the shape of
// each comment in the answer.
const std::vector<std::string> comment_columns = {"id", "user_id", "author", "body", "created_at"};
// The columns a posted row may carry, per table, and any other key is refused. "id", "status",
// "votes" and "created_at" are never among them, so only the fake sets those. feedback_votes has
// no entry because inserts into it are refused before this map is read.
const std::map<std::string, std::set<std::string>> insert_columns = {
    {"feedback_posts", {"user_id", "author", "kind", "title", "body"}},
    {"feedback_comments", {"post_id", "user_id", "author", "body"}},
    {"feedback", {"app_version", "attachments", "category", "email", "message", "platform", "source", "user_id"}},
};

// Each part after the first is preceded by a comma, with no spaces. For example {"id","body"}
// gives "id,body", and an empty list gives "".
std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : ",") + part;
    return out;
}

// A user counts as an administrator only when their id equals an entry of the config's "admins"
// array. When that array is absent, nobody is.
bool is_admin(const World& world, const std::string& user)
{
    for (const auto& admin : world.config.value("admins", json::array()))
        if (admin == user)
            return true;
    return false;
}

// Strictly increasing timestamps, so "newest first" is never a tie.
std::string timestamp_now(World& world)
{
    // Each stamp lies at least one microsecond past the previous one, even if the clock stands
    // still or steps back. For example, with last_micros at 5 and the clock reading 3, the stamp
    // uses 6. The counter lives in the world, so this holds across all community tables.
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    world.last_micros = std::max(micros, world.last_micros + 1);
    std::time_t seconds = world.last_micros / 1'000'000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    // The fields are fixed width, with six-digit microseconds, so comparing two stamps as text
    // orders them by time. Every created_at sort in this file relies on that.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(world.last_micros % 1'000'000));
    return text;
}

// Seconds since the epoch of a stored "YYYY-MM-DDTHH:MM:SS…" text; 0 when unreadable.
int64_t seconds_of(const json& row)
{
    // Only the text up to whole seconds is parsed, and timegm reads the fields as UTC. A row
    // without created_at parses "", fails, and gives 0, which metrics_now never counts as recent.
    std::tm utc{};
    std::istringstream in(row.value("created_at", ""));
    in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
    return in.fail() ? 0 : static_cast<int64_t>(timegm(&utc));
}

// PostgREST's own list and wildcard characters may stand unencoded in a value.
std::optional<std::map<std::string, std::string>> community_query(const httplib::Request& req,
                                                                  const std::set<std::string>& known)
{
    // The predicate accepts exactly the keys in `known`. A query the helper refuses comes back
    // empty, and every caller answers that with 400.
    return strict_query(
        req, [&](const std::string& key) { return known.contains(key); }, ",*");
}

// Every listed column appears in the result, as null when the row lacks it, and no other column
// does. A stored feedback row with no "author" still reads back with "author": null.
json project(const json& row, const std::vector<std::string>& columns)
{
    json out = json::object();
    for (const auto& column : columns)
        out[column] = row.contains(column) ? row[column] : json(nullptr);
    return out;
}

// Returns a pointer into the posts array itself, so writes through it change the stored post. The
// pointer holds only until that array is resized or replaced.
json* find_post(World& world, const std::string& id)
{
    for (auto& post : world.tables["feedback_posts"])
        if (post.value("id", "") == id)
            return &post;
    return nullptr;
}

// Each table accepts only one exact select and order text. Any other shape is answered 400 before
// any row is read.
void community_select(World& world, const std::string& table, const httplib::Request& req, httplib::Response& res,
                      const std::string& auth, const std::string& user)
{
    // The query keys each table may carry. A key outside its set makes community_query refuse the
    // whole query.
    static const std::map<std::string, std::set<std::string>> known = {
        {"feedback_posts", {"select", "order"}},
        {"feedback_comments", {"post_id", "select", "order"}},
        {"feedback_votes", {"select"}},
        {"feedback", {"select", "order", "limit"}},
    };
    // at() would throw for another table, but the route pattern admits only the four names listed
    // here.
    auto params = community_query(req, known.at(table));
    if (!params)
        return error(res, 400, "bad query");
    auto& p = *params;
    json out = json::array();
    if (table == "feedback_posts") {
        // Indexing the map inserts "" for an absent key, so a missing select or order compares
        // unequal and is refused.
        if (p["select"] != join(post_columns) || p["order"] != "votes.desc,created_at.desc")
            return error(res, 400, "bad select or order");
        std::vector<json> rows(world.tables[table].begin(), world.tables[table].end());
        // Sorts by most votes first, with ties going to the newer created_at. Two posts with 3
        // votes from 10:00 and 09:00 come in that order, both below a post with 4 votes.
        std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
            auto va = a.value("votes", 0), vb = b.value("votes", 0);
            return va != vb ? va > vb : a.value("created_at", "") > b.value("created_at", "");
        });
        for (const auto& row : rows)
            out.push_back(project(row, post_columns));
    } else if (table == "feedback_comments") {
        // The filter must be "eq." followed by the post's id. Each row matches by rebuilding that
        // text, so "eq.post-1" keeps only rows whose post_id is "post-1".
        if (p["select"] != join(comment_columns) || p["order"] != "created_at.asc" || !p["post_id"].starts_with("eq."))
            return error(res, 400, "bad select, order or filter");
        std::vector<json> rows;
        for (const auto& row : world.tables[table])
            if ("eq." + row.value("post_id", "") == p["post_id"])
                rows.push_back(row);
        // Comments come oldest first, and rows with equal stamps keep their stored order.
        std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
            return a.value("created_at", "") < b.value("created_at", "");
        });
        for (const auto& row : rows)
            out.push_back(project(row, comment_columns));
    } else if (table == "feedback_votes") {
        // A signed-out or key-only caller gets an empty array, not an error. A signed-in caller
        // sees only their own votes.
        if (p["select"] != "post_id")
            return error(res, 400, "bad select");
        for (const auto& row : world.tables[table])
            if (auth == "ok" && row.value("user_id", "") == user)
                out.push_back(project(row, {"post_id"}));
    } else {
        // The limit must be one to nine digits, so stoul cannot overflow. "0" passes and yields an
        // empty list.
        bool counted = p.contains("limit") && !p["limit"].empty() && p["limit"].size() < 10
            && p["limit"].find_first_not_of("0123456789") == std::string::npos;
        if (p["select"] != "*" || p["order"] != "created_at.desc" || !counted)
            return error(res, 400, "bad select, order or limit");
        size_t limit = std::stoul(p["limit"]);
        std::vector<json> rows(world.tables[table].begin(), world.tables[table].end());
        std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
            return a.value("created_at", "") > b.value("created_at", "");
        });
        // Row-level rules: only administrators see feedback.
        for (const auto& row : rows)
            if (auth == "ok" && is_admin(world, user) && out.size() < limit)
                out.push_back(row);
    }
    answer_json(res, 200, out);
}

// Every posted row is checked before any is stored, so one bad row in a batch leaves the table
// untouched.
void community_insert(World& world, const std::string& table, const httplib::Request& req, httplib::Response& res,
                      const std::string& auth, const std::string& user)
{
    // Votes change only through the toggle_feedback_vote function, never by a direct insert.
    if (table == "feedback_votes")
        return error(res, 403, "permission denied for table feedback_votes");
    // Posts and comments may carry a select, which is used with return=representation. Feedback
    // takes no query key at all.
    std::set<std::string> known;
    if (table != "feedback")
        known.insert("select");
    auto params = community_query(req, known);
    if (!params)
        return error(res, 400, "bad query");
    // The query is checked before the session, so a bad query is 400 even when signed out. Only
    // feedback accepts a caller that is not signed in.
    if (table != "feedback" && auth != "ok")
        return error(res, 401, "JWT expired");
    auto posted = posted_rows(req);
    if (!posted)
        return error(res, 400, "bad body");
    const json& body = *posted;
    // at() cannot throw here, since feedback_votes has already been turned away.
    const auto& columns = insert_columns.at(table);
    for (const auto& row : body) {
        if (!row.is_object())
            return error(res, 400, "bad body");
        for (auto& [key, _] : row.items())
            if (!columns.contains(key))
                return error(res, 400, "column \"" + key + "\" does not exist");
        // Signed out (or with the key as bearer) a row names no user; signed in, only its own.
        bool own = auth == "ok" ? row.value("user_id", user) == user : !row.contains("user_id");
        // When signed in, a row that omits user_id passes, because the default is the caller, and
        // it is stored without one. Signed out or key-only, any user_id is refused.
        if (!own)
            return error(res, 403, "new row violates row-level security policy");
        // A missing kind reads as "", which is none of the three allowed values.
        if (table == "feedback_posts" && row.value("kind", "") != "bug" && row.value("kind", "") != "feature"
            && row.value("kind", "") != "question")
            return error(res, 400, "new row violates check constraint \"feedback_posts_kind_check\"");
        // A missing post_id is looked up as "", so the row fails unless a post with that id
        // exists.
        if (table == "feedback_comments" && !find_post(world, row.value("post_id", "")))
            return error(res, 409, "insert violates foreign key constraint \"feedback_comments_post_id_fkey\"");
    }
    json stored = json::array();
    for (auto row : body) {
        // One counter serves all community tables, and ids are never reused after a delete. A
        // post, then a comment, then a feedback row become post-1, comment-2 and fb-3.
        std::string prefix = table == "feedback_posts" ? "post-" : table == "feedback_comments" ? "comment-" : "fb-";
        json full{{"id", prefix + std::to_string(++world.community_ids)}};
        // The caller's columns are copied over the new id. None of them can be "id", since
        // insert_columns never lists it.
        for (auto& [key, value] : row.items())
            full[key] = value;
        // A new post always starts open with zero votes, whatever the caller sent.
        if (table == "feedback_posts") {
            full["status"] = "open";
            full["votes"] = 0;
        }
        // Rows of one batch get increasing stamps in their posted order.
        full["created_at"] = timestamp_now(world);
        world.tables[table].push_back(full);
        stored.push_back(full);
    }
    // The status is set before the Prefer check, so without return=representation the answer is a
    // bare 201 with no body.
    res.status = 201;
    if (scripted::header(req, "Prefer") != "return=representation")
        return;
    const auto& columns_out = table == "feedback_posts" ? post_columns : comment_columns;
    // The rows are already stored by the time the select is checked, so a 400 here does not undo
    // the insert.
    if ((*params)["select"] != join(columns_out))
        return error(res, 400, "bad select");
    json out = json::array();
    for (const auto& row : stored)
        out.push_back(project(row, columns_out));
    answer_json(res, 201, out);
}

void community_delete(World& world, const std::string& table, const httplib::Request& req, httplib::Response& res,
                      const std::string& auth, const std::string& user)
{
    // Only posts and comments may be deleted. Votes and feedback answer 403.
    if (table != "feedback_posts" && table != "feedback_comments")
        return error(res, 403, "permission denied for table " + table);
    // The only accepted key is id, and its value must start with "eq.". An absent id reads "" and
    // is refused as a missing WHERE clause.
    auto params = community_query(req, {"id"});
    if (!params || !(*params)["id"].starts_with("eq."))
        return error(res, 400, "DELETE requires a WHERE clause");
    if (auth != "ok")
        return error(res, 401, "JWT expired");
    // Drops the "eq." prefix, so "eq.post-4" targets id "post-4".
    std::string id = (*params)["id"].substr(3);
    std::set<std::string> gone_posts;
    json kept = json::array();
    for (const auto& row : world.tables[table]) {
        // Its owner or any administrator may delete a row. A matching row someone else owns stays,
        // yet the answer is still 204.
        bool allowed = row.value("user_id", "") == user || is_admin(world, user);
        if (row.value("id", "") == id && allowed) {
            // Only posts actually removed cascade. Deleting a comment leaves gone_posts empty, so
            // the child tables are rebuilt unchanged.
            if (table == "feedback_posts")
                gone_posts.insert(id);
            continue;
        }
        kept.push_back(row);
    }
    world.tables[table] = kept;
    // A post takes its comments and votes with it.
    for (const char* child : {"feedback_comments", "feedback_votes"}) {
        json left = json::array();
        for (const auto& row : world.tables[child])
            if (!gone_posts.contains(row.value("post_id", "")))
                left.push_back(row);
        world.tables[child] = left;
    }
    // The answer is 204 whether or not any row was removed.
    res.status = 204;
}

// If the caller has a vote on the post, it is removed; otherwise one is added. The post's counter
// moves by one either way and is adjusted rather than recounted. For example, 2 votes with the
// caller's vote present become 1, and the answer is [{"voted": false, "votes": 1}].
json toggle_vote(World& world, json& post, const std::string& user)
{
    const std::string post_id = post.value("id", "");
    json& votes = world.tables["feedback_votes"];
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
json metrics_now(World& world)
{
    // Windows are measured in whole seconds back from now. A row exactly 7 × 86400 seconds old
    // still counts as within seven days.
    const int64_t now = std::time(nullptr);
    auto within = [now](const json& row, int64_t days) {
        int64_t at = seconds_of(row);
        // A created_at that could not be read gives 0, so that row is never counted as recent.
        return at > 0 && now - at <= days * 86400;
    };
    int64_t users_7 = 0, users_30 = 0, feedback_7 = 0;
    // Each user record is judged by its own created_at, read the same way as a table row's.
    for (const auto& [_, record] : world.users) {
        users_7 += within(record, 7) ? 1 : 0;
        users_30 += within(record, 30) ? 1 : 0;
    }
    json by_category = json::object();
    for (const auto& row : world.tables["feedback"]) {
        feedback_7 += within(row, 7) ? 1 : 0;
        // Rows without a category are counted under "other".
        std::string category = row.value("category", "other");
        by_category[category] = by_category.value(category, 0) + 1;
    }
    // projects_total counts every user's projects. A world with no projects table gets an empty
    // one here and reports 0.
    return {{"users_total", world.users.size()},  {"users_last_7d", users_7},
            {"users_last_30d", users_30},         {"projects_total", world.tables["projects"].size()},
            {"feedback_last_7d", feedback_7},     {"feedback_total", world.tables["feedback"].size()},
            {"feedback_by_category", by_category}};
}

} // namespace

// The tables are created up front, and any rows the config already seeded are kept.
void add_community_routes(httplib::Server& server, World& world)
{
    for (const auto& table : community_tables)
        if (!world.tables.contains(table))
            world.tables[table] = json::array();

    // Each handler holds the world's lock for its whole run. The request is logged before any
    // check, so refused requests are recorded too. Scripted answers come after the API-key check
    // but before any session check.
    auto rest = [&world](const std::string& verb) {
        return [&world, verb](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(world.mutex);
            // The captured table name is one of the four in the pattern.
            std::string table = req.matches[1];
            auto caller = caller_of(world, req);
            std::string route = verb + ":" + table;
            log_request(world, req, route, caller, {{"body", req.body}});
            if (caller.apikey != "ok")
                return error(res, 401, "No API key found in request");
            if (answer_scripted(world, route, res))
                return;
            // A "wrong" session is refused for every verb. Signed-out and key-only callers go on
            // to the per-table rules.
            if (caller.auth == "wrong")
                return error(res, 401, "JWT expired");
            if (verb == "select")
                return community_select(world, table, req, res, caller.auth, caller.user);
            if (verb == "insert")
                return community_insert(world, table, req, res, caller.auth, caller.user);
            // Only three verbs are registered, so anything that is neither select nor insert is a
            // delete.
            community_delete(world, table, req, res, caller.auth, caller.user);
        };
    };
    const std::string tables = R"(/rest/v1/(feedback_posts|feedback_comments|feedback_votes|feedback))";
    server.Get(tables, rest("select"));
    server.Post(tables, rest("insert"));
    server.Delete(tables, rest("delete"));

    server.Post(R"(/rest/v1/rpc/([^/]+))", [&world](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(world.mutex);
        // The function name is taken from the path and decoded before it is matched or logged.
        std::string name = decode(req.matches[1]);
        auto caller = caller_of(world, req);
        std::string route = "rpc:" + name;
        log_request(world, req, route, caller, {{"body", req.body}});
        if (caller.apikey != "ok")
            return error(res, 401, "No API key found in request");
        // A function call takes no query string at all.
        if (!scripted::raw_query(req).empty())
            return error(res, 400, "bad query");
        if (answer_scripted(world, route, res))
            return;
        // Every function needs a signed-in caller, and a scripted answer can still precede this
        // check.
        if (caller.auth != "ok")
            return error(res, 401, "JWT expired");
        // Parsing does not throw. Invalid text yields a discarded value, which is not an object
        // and is answered 400.
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object())
            return error(res, 400, "bad body");
        if (name == "toggle_feedback_vote") {
            // The body must be exactly {"p_post": "<post id>"}, with no other argument.
            if (body.size() != 1 || !body.contains("p_post") || !body["p_post"].is_string())
                return error(res, 400, "bad arguments");
            json* post = find_post(world, body["p_post"]);
            if (!post)
                return error(res, 400, "post not found");
            return answer_json(res, 200, toggle_vote(world, *post, caller.user));
        }
        // Both functions take an empty object as their arguments.
        if (name == "is_admin" || name == "admin_metrics") {
            if (!body.empty())
                return error(res, 400, "bad arguments");
            if (name == "is_admin")
                return answer_json(res, 200, is_admin(world, caller.user));
            if (!is_admin(world, caller.user))
                return error(res, 403, "not an administrator");
            return answer_json(res, 200, metrics_now(world));
        }
        // Any other function name answers 404.
        error(res, 404, "Could not find the function public." + name);
    });

    // Uploads to the attachments bucket never overwrite.
    server.Post(
        R"(/storage/v1/object/feedback-attachments/.*)", [&world](const httplib::Request& req, httplib::Response& res) {
            // Attachments share world.objects with the general storage routes, under the same full
            // name including the bucket.
            std::lock_guard lock(world.mutex);
            auto caller = caller_of(world, req);
            log_request(world, req, "attachment:upload", caller, {{"size", req.body.size()}});
            if (caller.apikey != "ok")
                return error(res, 401, "No API key found in request");
            auto name = object_name(req, "/storage/v1/object/");
            if (!name || !scripted::raw_query(req).empty())
                return error(res, 400, "bad path");
            if (answer_scripted(world, "attachment:upload", res))
                return;
            // A caller using the publishable key as bearer may upload, as may a signed-in one.
            if (caller.auth != "ok" && caller.auth != "key")
                return error(res, 401, "jwt expired");
            // Any x-upsert header, whatever its value, is refused.
            if (req.has_header("x-upsert"))
                return error(res, 403, "new row violates row-level security policy");
            // A name already taken answers HTTP 400 with "409" as a string in the body.
            if (world.objects.contains(*name))
                return answer_json(
                    res, 400,
                    {{"statusCode", "409"}, {"error", "Duplicate"}, {"message", "The resource already exists"}});
            world.objects[*name] = req.body;
            answer_json(res, 200, {{"Key", *name}});
        });

    const std::string sign_prefix = "/storage/v1/object/sign/";
    server.Post(R"(/storage/v1/object/sign/feedback-attachments/.*)",
                [&world, sign_prefix](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(world.mutex);
                    auto caller = caller_of(world, req);
                    log_request(world, req, "object:sign", caller, {{"body", req.body}});
                    if (caller.apikey != "ok")
                        return error(res, 401, "No API key found in request");
                    // Stripping the longer prefix leaves a name starting at the bucket, as an
                    // upload's does.
                    auto name = object_name(req, sign_prefix);
                    if (!name || !scripted::raw_query(req).empty())
                        return error(res, 400, "bad path");
                    if (answer_scripted(world, "object:sign", res))
                        return;
                    if (caller.auth != "ok")
                        return error(res, 401, "jwt expired");
                    // Only administrators may sign, so a non-administrator gets 403 even for an
                    // object that does not exist.
                    if (!is_admin(world, caller.user))
                        return error(res, 403, "new row violates row-level security policy");
                    auto body = json::parse(req.body, nullptr, false);
                    // expiresIn must be a positive number. An absent or non-positive value reads
                    // as 0 or less and is refused.
                    if (!body.is_object() || body.value("expiresIn", 0) <= 0)
                        return error(res, 400, "expiresIn is required");
                    if (!world.objects.contains(*name))
                        return object_not_found(res);
                    // The token is bound to this one object name, and the signed read checks that
                    // binding.
                    std::string token = random_text(24);
                    world.signed_objects[token] = *name;
                    // The address is built from the raw path, so any percent-encoding the caller
                    // sent comes back unchanged. It starts at "/object/sign/".
                    answer_json(
                        res, 200,
                        {{"signedURL",
                          "/object/sign/" + scripted::raw_path(req).substr(sign_prefix.size()) + "?token=" + token}});
                });

    // A signed address: the token alone opens it.
    server.Get(R"(/storage/v1/object/sign/feedback-attachments/.*)",
               [&world, sign_prefix](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(world.mutex);
                   // No API key or session is checked. A token that names this object is enough.
                   log_request(world, req, "object:signed", caller_of(world, req));
                   auto name = object_name(req, sign_prefix);
                   // "token" is the only query key accepted.
                   auto params = strict_query(req, [](const std::string& key) { return key == "token"; });
                   if (!name || !params)
                       return error(res, 400, "bad path");
                   auto it = world.signed_objects.find((*params)["token"]);
                   // An unknown token, a token issued for a different object, or an object removed
                   // since signing all answer 400 "InvalidSignature".
                   if (it == world.signed_objects.end() || it->second != *name || !world.objects.contains(*name))
                       return error(res, 400, "InvalidSignature");
                   // The stored bytes are sent back as they are.
                   res.set_content(world.objects[*name], "application/octet-stream");
               });
}

} // namespace fake_cloud
