// The loopback shell's gate, decided from a request's head alone, without
// a socket: each row changes a bridge call that is let in as its name says.

#include "shell/request_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace {

const std::string gate_secret(64, 'c');
const gate::Own gate_own{"127.0.0.1:4711", "http://127.0.0.1:4711", gate_secret};

// A call to a command from the page, as the page's bridge sends it.
gate::Head invoke_head()
{
    // Every case starts from this head, and the first row shows it is admitted to Route::Invoke
    // unchanged, so each row's change is the only reason for its verdict.
    gate::Head head;
    head.method = "POST";
    head.path = "/__invoke";
    head.hosts = {gate_own.host};
    head.keys = {gate_secret};
    // A small body well under gate::max_body; the event-stream row resets it, so its GET declares
    // no length at all.
    head.declared_length = 42;
    return head;
}

} // namespace

TEST(RequestGate, DecidesFromTheHeadAlone)
{
    using gate::Route;
    using Change = std::function<void(gate::Head&)>;
    // When status is 0, only the route is checked; otherwise only the refusal text is checked, so
    // the default route matters for admitted rows alone.
    struct Case {
        const char* what;
        Change change;
        unsigned status; // 0: let in
        Route route = Route::Asset;
    };
    // Same length as the secret and differs only in the last character, so a check of the length
    // or of a prefix alone would wrongly pass it.
    const std::string other_key = std::string(63, 'c') + "d";
    const std::string longer_key = gate_secret + "c";
    const std::string key_inside = "x" + gate_secret + "y";
    // One slash plus max_line - 1 characters makes a path exactly gate::max_line long; long_path
    // is one character past the limit.
    const std::string path_at_limit = "/" + std::string(gate::max_line - 1, 'a');
    const std::string long_path = path_at_limit + "a";
    const Case cases[] = {
        {"a call with the key", [](gate::Head&) {}, 0, Route::Invoke},
        {"the link opener", [](gate::Head& h) { h.path = "/__open"; }, 0, Route::Open},
        {"the event stream",
         [](gate::Head& h) {
             h.method = "GET";
             h.path = "/__events";
             h.declared_length.reset();
         },
         0, Route::Events},
        {"the event stream by POST", [](gate::Head& h) { h.path = "/__events"; }, 404},
        {"a call by GET", [](gate::Head& h) { h.method = "GET"; }, 404},
        {"a bridge path that names nothing", [](gate::Head& h) { h.path = "/__nothing"; }, 404},
        {"a bridge path that names nothing, without the key",
         [](gate::Head& h) {
             h.path = "/__nothing";
             // 403 rather than 404: the key is checked before the path is looked up, so a client
             // without the key cannot learn which bridge paths exist.
             h.keys.clear();
         },
         403},

        // The key.
        {"no key", [](gate::Head& h) { h.keys.clear(); }, 403},
        {"a wrong key", [&](gate::Head& h) { h.keys = {other_key}; }, 403},
        {"the key cut short", [](gate::Head& h) { h.keys = {gate_own.secret.substr(1)}; }, 403},
        {"the key and more", [&](gate::Head& h) { h.keys = {longer_key}; }, 403},
        {"the key twice",
         [](gate::Head& h) {
             // Exactly one key is accepted; a repeated header is refused even when both copies are
             // right.
             h.keys = {gate_secret, gate_secret};
         },
         403},
        {"the key in the query too",
         [](gate::Head& h) {
             // The header key is still right here; the secret also appearing in the query is
             // enough for a 403.
             h.query = {"k", gate_secret};
         },
         403},
        {"the key inside a query value",
         [&](gate::Head& h) {
             h.query = {"k", key_inside};
         },
         403},
        {"the key as a query name", [](gate::Head& h) { h.query = {gate_secret}; }, 403},
        {"a query without the key",
         [](gate::Head& h) {
             // Control row: a query that does not contain the secret leaves the call admitted.
             h.query = {"k", "v"};
         },
         0, Route::Invoke},

        // Host and Origin.
        {"no Host", [](gate::Head& h) { h.hosts.clear(); }, 403},
        {"a foreign Host", [](gate::Head& h) { h.hosts = {"evil.example:4711"}; }, 403},
        {"localhost as Host", [](gate::Head& h) { h.hosts = {"localhost:4711"}; }, 403},
        {"a Host without port", [](gate::Head& h) { h.hosts = {"127.0.0.1"}; }, 403},
        {"another port", [](gate::Head& h) { h.hosts = {"127.0.0.1:4712"}; }, 403},
        {"two Hosts, the own first",
         [](gate::Head& h) {
             // More than one Host is refused even when the first one is the gate's own.
             h.hosts = {gate_own.host, "evil.example"};
         },
         403},
        {"the own Host twice",
         [](gate::Head& h) {
             h.hosts = {gate_own.host, gate_own.host};
         },
         403},
        {"the own Origin", [](gate::Head& h) { h.origins = {gate_own.origin}; }, 0, Route::Invoke},
        {"a foreign Origin", [](gate::Head& h) { h.origins = {"http://evil.example"}; }, 403},
        {"a null Origin", [](gate::Head& h) { h.origins = {"null"}; }, 403},
        {"an Origin on localhost", [](gate::Head& h) { h.origins = {"http://localhost:4711"}; }, 403},
        {"an https Origin", [](gate::Head& h) { h.origins = {"https://127.0.0.1:4711"}; }, 403},
        {"the own Origin twice",
         [](gate::Head& h) {
             h.origins = {gate_own.origin, gate_own.origin};
         },
         403},

        // Sizes, which no key excuses.
        {"a declared body of 256 MiB", [](gate::Head& h) { h.declared_length = gate::max_body; }, 0, Route::Invoke},
        {"a declared body over 256 MiB", [](gate::Head& h) { h.declared_length = gate::max_body + 1; }, 413},
        {"a declared body over 256 MiB, without the key",
         [](gate::Head& h) {
             h.declared_length = gate::max_body + 1;
             // 403 rather than 413: without the key, the body size is never reached.
             h.keys.clear();
         },
         403},
        {"a header of 8 KiB", [](gate::Head& h) { h.longest_field = gate::max_line; }, 0, Route::Invoke},
        {"a header over 8 KiB", [](gate::Head& h) { h.longest_field = gate::max_line + 1; }, 431},
        {"a header over 8 KiB, without the key",
         [](gate::Head& h) {
             h.longest_field = gate::max_line + 1;
             // Unlike the body-size row, header size is checked before the key, so this case stays
             // 431.
             h.keys.clear();
         },
         431},
        {"a path over 8 KiB, with a header over 8 KiB",
         [&](gate::Head& h) {
             h.path = long_path;
             // Both limits are broken; 414 shows the path length is checked before the longest
             // header.
             h.longest_field = gate::max_line + 1;
         },
         414},

        // The page: no key, any Host, GET or HEAD only.
        {"the page",
         [](gate::Head& h) {
             // Clearing the whole head drops the key, Host, Origin and declared length: the page
             // needs none of them.
             h = {};
             h.method = "GET";
             h.path = "/";
         },
         0, Route::Asset},
        {"the page by HEAD, from anywhere",
         [](gate::Head& h) {
             h.method = "HEAD";
             h.path = "/assets/index.js";
             h.hosts = {"evil.example"};
             h.origins = {"null"};
             h.keys.clear();
         },
         0, Route::Asset},
        {"the page by POST", [](gate::Head& h) { h.path = "/"; }, 405},
        {"the page by POST, declaring over 256 MiB",
         [](gate::Head& h) {
             h.path = "/";
             // 413 rather than 405: the declared size is refused before the method is checked for
             // a page path.
             h.declared_length = gate::max_body + 1;
         },
         413},
        {"a page path of 8 KiB",
         [&](gate::Head& h) {
             h.method = "GET";
             h.path = path_at_limit;
         },
         0, Route::Asset},
        {"a page path over 8 KiB",
         [&](gate::Head& h) {
             // The same length limit applies to page paths as to bridge paths, even though page
             // paths need no key.
             h.method = "GET";
             h.path = long_path;
         },
         414},
    };
    // What a refused client reads.
    const std::map<unsigned, std::string> texts = {
        {403, "forbidden\n"},
        {404, "not found\n"},
        {405, "method not allowed\n"},
        {413, "request body too large\n"},
        {414, "request line too long\n"},
        {431, "header too large\n"},
    };
    // A fresh head for each row keeps the changes from accumulating between cases.
    for (const auto& c : cases) {
        gate::Head head = invoke_head();
        c.change(head);
        gate::Verdict verdict = gate::check(head, gate_own);
        EXPECT_EQ(verdict.status, c.status) << c.what;
        EXPECT_EQ(verdict.admitted(), c.status == 0) << c.what;
        if (c.status == 0)
            EXPECT_EQ(verdict.route, c.route) << c.what;
        else
            EXPECT_EQ(verdict.text, texts.at(c.status)) << c.what;
    }
    // A ready-made refusal, kept separate from check(), must carry the same status and text as the
    // table's 413 row.
    EXPECT_EQ(gate::body_too_large.status, 413u);
    EXPECT_EQ(gate::body_too_large.text, texts.at(413));
}
