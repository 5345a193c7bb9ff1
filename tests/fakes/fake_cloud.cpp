// A fake cloud backend on an ephemeral loopback port: browser sign-in with
// PKCE, tokens that rotate, per-user REST tables and storage objects, the
// community's tables and functions, the AI function and the web search. It
// prints its port on its first line, then runs until killed. Each part is a
// file of cloud/; world.h holds the state they share.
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
//   "max_rows": N            no select answers more than N rows, whatever
//                            its limit asks (the server's own cap)
//   "ignore_gt": true        selects ignore greater-than filters
//   "holds": [{"route": ROUTE, "call": N, "held": FILE, "until": FILE}]
//                            the N-th request (from 1) to a table's or
//                            storage's ROUTE
//                            creates "held", then waits, without holding up
//                            other requests, until "until" exists (at most
//                            ten minutes); then it is answered as usual
//   "endless": TABLE         the table never ends: each select of a page
//                            brings as many new rows as its limit asks (or
//                            "max_rows"), keys "e-" and twelve digits that go
//                            on after the page's greater-than filter; a
//                            select of one key (eq.) is answered from the
//                            table's own rows
//   "changes": {ROUTE: [CHANGE]}  applied to the tables the first time
//                            ROUTE is asked for, before it is answered, as
//                            another machine's writes would land; CHANGE:
//                            {"insert": {TABLE: ROW}} or
//                            {"delete": {TABLE: {COLUMN: VALUE, ...}}}
//   "scripts": {ROUTE: SCRIPT}  answers in place of the backend's own
//                            (scripted.h), after the checks of the API key
//                            and the address
//
// ROUTE: "authorize", "token:pkce", "token:refresh_token", "select:TABLE",
// "upsert:TABLE", "delete:TABLE", "object:get", "object:upload",
// "object:delete", "ai:KIND" (the AI function; KIND is the body's "kind"),
// "search" (the web search). An ANSWER for "authorize" may instead carry
// "redirect_query": "error=access_denied", where the sign-in is sent back to;
// one for "ai:KIND" or "search" may carry "delay_ms": N, slept before
// answering. Unscripted, the AI function answers {"text": ""} and the search
// {"results": []}.
//
// The community's routes: "select:TABLE", "insert:TABLE", "delete:TABLE"
// (feedback_posts, feedback_comments, feedback_votes, feedback), "rpc:NAME"
// (toggle_feedback_vote, is_admin, admin_metrics), "attachment:upload" (the
// feedback-attachments bucket), "object:sign", "object:signed" (a download
// through a signed address).
//
// Query strings are checked strictly, as an injected filter would show: a
// parameter the route does not know, a parameter given twice, or a reserved
// character that is not percent-encoded gets 400.
//
// GET /__state answers {"tables": {TABLE: [ROW]}, "objects": {NAME: SIZE}};
// GET /__object/BUCKET/PATH answers the object's bytes. Neither is logged.

#include "cloud/world.h"
#include "scripted.h"

#include <httplib.h>
#include <sodium.h>

#include <exception>
#include <iostream>
#include <memory>

namespace {

// What a test reads of the backend's state, outside the API.
void add_state_routes(httplib::Server& server, fake_cloud::World& world)
{
    server.Get("/__state", [&world](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(world.mutex);
        json tables = json::object();
        for (const auto& [table, rows] : world.tables)
            tables[table] = rows;
        json objects = json::object();
        for (const auto& [name, bytes] : world.objects)
            objects[name] = bytes.size();
        fake_cloud::answer_json(res, 200, {{"tables", tables}, {"objects", objects}});
    });
    server.Get(R"(/__object/(.+))", [&world](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(world.mutex);
        auto it = world.objects.find(req.matches[1]);
        if (it == world.objects.end())
            return fake_cloud::error(res, 404, "no such object");
        res.set_content(it->second, "application/zip");
    });
}

} // namespace

int main(int argc, char** argv)
{
    auto config = scripted::read_config(argc, argv, "fake_cloud");
    if (!config)
        return 2;
    std::unique_ptr<fake_cloud::World> world;
    try {
        world = std::make_unique<fake_cloud::World>(std::move(*config));
    } catch (const std::exception& e) {
        std::cerr << "fake_cloud: bad config: " << e.what() << "\n";
        return 2;
    }
    if (sodium_init() < 0)
        return 1;

    httplib::Server server;
    server.set_payload_max_length(size_t(1) << 31);
    // The community's addresses also match the patterns of the per-user
    // tables and of storage, so its routes go first.
    fake_cloud::add_community_routes(server, *world);
    fake_cloud::add_auth_routes(server, *world);
    fake_cloud::add_table_routes(server, *world);
    fake_cloud::add_storage_routes(server, *world);
    fake_cloud::add_function_routes(server, *world);
    add_state_routes(server, *world);
    return scripted::listen(server, "fake_cloud");
}
