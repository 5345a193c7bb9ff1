/*
 * Checks the store-data commands against a local fake HTTP server provided by the AppStore
 * fixture. serve() sets up the fake with optional per-route scripts, run() issues a command, and
 * requests() gives what the fake recorded: method, path, query, header names and body. Tests cover
 * how arguments are encoded into URLs, which headers go out, how answers map to records, how
 * unexpected shapes and failures are reported, and that bad arguments stop before any request.
 * Each table case calls serve() again before its run and then expects exactly the requests that
 * run made.
 */
#include "market_env.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using market_test::AppStore;

namespace {

// What the app itself put in a request's head: every header the fake saw,
// without the ones the HTTP transport adds on its own.
std::set<std::string> own_headers(const json& request)
{
    // The transport's own headers are skipped. remote_addr and the other address entries are what
    // the fake reports alongside the headers, not headers the app sets.
    static const std::set<std::string> transport = {"host",        "accept",      "accept-encoding", "content-length",
                                                    "remote_addr", "remote_port", "local_addr",      "local_port"};
    std::set<std::string> own;
    for (const auto& name : request["headers"])
        if (!transport.contains(name.get<std::string>()))
            own.insert(name.get<std::string>());
    return own;
}

json review_entry(int i)
{
    // This is the smallest entry that yields a review: author label "a<i>" and a rating of 4.
    return {{"author", {{"name", {{"label", "a" + std::to_string(i)}}}}}, {"im:rating", {{"label", "4"}}}};
}

} // namespace

TEST_F(AppStore, EachCommandSendsItsRequestEncoded)
{
    struct Case {
        const char* command;
        json args;
        const char* method;
        std::string path;
        std::string query;
    };
    // Reviews go to "/<country>" followed by this tail, with the id in the path and no query.
    const std::string review_tail = "/rss/customerreviews/id=1001/sortby=mostrecent/json";
    // Search terms are trimmed and form-encoded: " & " gives "+%26+", and "über" gives its UTF-8
    // bytes. An injected "&limit=1000" stays inside term, so the fixed limit=24 holds. Countries
    // are trimmed and lowercased, Unicode included ("Ü" gives %C3%BC), and a blank country falls
    // back to us. In a path, "/", "." and "?" are percent-encoded, so "us/../x" and ".." stay one
    // segment. Only an exact "top-paid" selects that chart; other text gives top-free. Ids print
    // whole, up to the unsigned 64-bit maximum.
    const Case cases[] = {
        {"app_search",
         {{"query", "photo & video"}},
         "GET",
         "/search",
         "term=photo+%26+video&country=us&entity=software&limit=24"},
        {"app_search",
         {{"query", "  \u00fcber\n"}},
         "GET",
         "/search",
         "term=%C3%BCber&country=us&entity=software&limit=24"},
        {"app_search",
         {{"query", "a&limit=1000"}},
         "GET",
         "/search",
         "term=a%26limit%3D1000&country=us&entity=software&limit=24"},
        {"app_lookup", {{"id", 1001}}, "GET", "/lookup", "id=1001"},
        {"app_lookup", {{"id", 18446744073709551615ull}}, "GET", "/lookup", "id=18446744073709551615"},
        {"app_lookup_by_bundle",
         {{"bundleId", " com.example.pebble "}, {"country", " GB "}},
         "GET",
         "/lookup",
         "bundleId=com.example.pebble&country=gb"},
        {"app_lookup_by_bundle",
         {{"bundleId", "a&country=fr"}, {"country", ""}},
         "GET",
         "/lookup",
         "bundleId=a%26country%3Dfr&country=us"},
        {"app_reviews", {{"id", 1001}, {"country", " GB "}}, "GET", "/gb" + review_tail, ""},
        {"app_reviews", {{"id", 1001}, {"country", ""}}, "GET", "/us" + review_tail, ""},
        {"app_reviews", {{"id", 1001}, {"country", "us/../x"}}, "GET", "/us%2F..%2Fx" + review_tail, ""},
        {"app_reviews", {{"id", 1001}, {"country", ".."}}, "GET", "/%2E%2E" + review_tail, ""},
        {"app_reviews", {{"id", 1001}, {"country", "us?x=1"}}, "GET", "/us%3Fx%3D1" + review_tail, ""},
        {"app_reviews", {{"id", 1001}, {"country", "\u00dc"}}, "GET", "/%C3%BC" + review_tail, ""},
        {"app_chart", {{"kind", "top-paid"}, {"country", " GB "}}, "GET", "/api/v2/gb/apps/top-paid/50/apps.json", ""},
        {"app_chart", {{"kind", "TOP-PAID"}, {"country", ""}}, "GET", "/api/v2/us/apps/top-free/50/apps.json", ""},
        {"app_chart", {{"kind", " top-paid"}, {"country", "  "}}, "GET", "/api/v2/us/apps/top-free/50/apps.json", ""},
        {"app_chart",
         {{"kind", ""}, {"country", "us/../x"}},
         "GET",
         "/api/v2/us%2F..%2Fx/apps/top-free/50/apps.json",
         ""},
        {"market_movers", {{"country", " GB "}, {"kind", "top-paid"}}, "POST", "/rest/v1/rpc/market_movers", ""},
    };
    for (const auto& c : cases) {
        // A fresh serve() for each case means requests() holds only that case's request.
        serve();
        auto answer = run(c.command, c.args);
        ASSERT_TRUE(answer) << c.command << " " << c.args.dump() << ": " << answer.error();
        auto seen = requests();
        ASSERT_EQ(seen.size(), 1u) << c.command << " " << c.args.dump();
        EXPECT_EQ(seen[0]["method"], c.method);
        EXPECT_EQ(seen[0]["path"], c.path) << c.args.dump();
        EXPECT_EQ(seen[0]["query"], c.query) << c.args.dump();
    }
}

TEST_F(AppStore, AppStoreRequestsCarryNoHeadersOfTheAppsOwn)
{
    serve();
    ASSERT_TRUE(run("app_search", {{"query", "notes"}}));
    ASSERT_TRUE(run("app_chart", {{"kind", "top-free"}, {"country", "us"}}));
    for (const auto& request : requests()) {
        EXPECT_EQ(own_headers(request), std::set<std::string>{}) << request.dump();
        // Neither request carries credentials, which the fake records as "missing".
        EXPECT_EQ(request["auth"], "missing");
    }
}

TEST_F(AppStore, MoversSendExactlyTheKeyAndTheMediaType)
{
    serve();
    auto movers = run("market_movers", {{"country", ""}, {"kind", "TOP-PAID"}});
    ASSERT_TRUE(movers) << movers.error();
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    // The movers POST carries exactly two of the app's own headers, the key and the JSON media
    // type.
    EXPECT_EQ(own_headers(seen[0]), (std::set<std::string>{"apikey", "content-type"}));
    EXPECT_EQ(seen[0]["apikey"], "ok");
    EXPECT_EQ(seen[0]["auth"], "missing");
    EXPECT_EQ(seen[0]["content_type"], "application/json");
    // The body applies the same defaults as charts: a blank country becomes us and "TOP-PAID"
    // becomes top-free.
    EXPECT_EQ(seen[0]["body"], R"({"p_country":"us","p_kind":"top-free"})");
    // Rows in the order received, an absent prevRank written as null.
    EXPECT_EQ(movers->dump(),
              R"([{"appId":1001,"name":"Pebble Notes","developer":"Quiet Stone Ltd",)"
              R"("icon":"data:image/png;base64,iVBORw0KGgo=","url":"http://127.0.0.1/app/pebble-notes/id1001",)"
              R"("genre":"Productivity","rank":3,"prevRank":9,"delta":6,"isNew":false},)"
              R"({"appId":1002,"name":"Lantern Budget","developer":"Harbor Apps",)"
              R"("icon":"data:image/png;base64,iVBORw0KGgo=","url":"http://127.0.0.1/app/lantern-budget/id1002",)"
              R"("genre":"Finance","rank":12,"prevRank":null,"delta":0,"isNew":true}])");
}

TEST_F(AppStore, BlankSearchAndBundleIdAnswerWithoutARequest)
{
    serve();
    // A blank search answers an empty array and a blank bundle id answers null, both without
    // contacting the fake.
    EXPECT_EQ(run("app_search", {{"query", "   "}}).value(), json::array());
    EXPECT_EQ(run("app_search", {{"query", ""}}).value(), json::array());
    EXPECT_EQ(run("app_lookup_by_bundle", {{"bundleId", "  "}, {"country", "gb"}}).value(), nullptr);
    EXPECT_TRUE(requests().empty());
}

TEST_F(AppStore, AnswersAreReadIntoRecords)
{
    serve();
    auto apps = run("app_search", {{"query", "notes"}});
    ASSERT_TRUE(apps) << apps.error();
    ASSERT_EQ(apps->size(), 2u);
    // The first search result is kept so that the lookup answers can be compared with it record
    // for record.
    const json& pebble = (*apps)[0];
    EXPECT_EQ(pebble["id"], 1001);
    EXPECT_EQ(pebble["rating"], 4.61803);
    EXPECT_EQ(pebble["sizeBytes"], 48213504);
    EXPECT_EQ(pebble["languages"], 3);
    EXPECT_EQ(pebble["screenshots"], json({"data:image/png;base64,AAAA", "data:image/png;base64,BBBB"}));
    EXPECT_EQ((*apps)[1]["sizeBytes"], 7);
    EXPECT_EQ((*apps)[1]["rating"], 4.0);

    // Lookup answers the first result, or null when there is none.
    EXPECT_EQ(run("app_lookup", {{"id", 1001}}).value(), pebble);
    // Lookup of an id the fake does not list answers null rather than failing.
    EXPECT_EQ(run("app_lookup", {{"id", 42}}).value(), nullptr);
    EXPECT_EQ(run("app_lookup_by_bundle", {{"bundleId", "com.example.lantern"}, {"country", "us"}}).value(),
              (*apps)[1]);
    EXPECT_EQ(run("app_lookup_by_bundle", {{"bundleId", "com.example.unlisted"}, {"country", "us"}}).value(), nullptr);

    // The unrated review in the middle of the feed gives none.
    auto reviews = run("app_reviews", {{"id", 1001}, {"country", "us"}});
    ASSERT_TRUE(reviews) << reviews.error();
    EXPECT_EQ(reviews->dump(),
              R"([{"author":"mira","title":"Just works","content":"Syncs quietly, never loses a note.","rating":5},)"
              R"({"author":"tomas","title":"Slow start","content":"Takes a while to open.","rating":2}])");

    // Chart rows carry genre and seller, and a row without a genre gets "".
    auto chart = run("app_chart", {{"kind", "top-free"}, {"country", "us"}});
    ASSERT_TRUE(chart) << chart.error();
    ASSERT_EQ(chart->size(), 2u);
    EXPECT_EQ((*chart)[0]["id"], 1001);
    EXPECT_EQ((*chart)[0]["genre"], "Productivity");
    EXPECT_EQ((*chart)[0]["seller"], "Quiet Stone Ltd");
    EXPECT_EQ((*chart)[1]["genre"], "");
}

TEST_F(AppStore, ReviewsStopAtTwelveInFeedOrder)
{
    json entries = json::array();
    // The unrated entry comes first and is skipped. It does not count toward the cap of 12, so the
    // answer is a0 to a11.
    entries.push_back({{"title", {{"label", "unrated first"}}}});
    for (int i = 0; i < 30; ++i)
        entries.push_back(review_entry(i));
    serve({{"reviews", {{"json", {{"feed", {{"entry", entries}}}}}}}});
    auto reviews = run("app_reviews", {{"id", 7}, {"country", "us"}});
    ASSERT_TRUE(reviews) << reviews.error();
    ASSERT_EQ(reviews->size(), 12u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ((*reviews)[i]["author"], "a" + std::to_string(i));
}

TEST_F(AppStore, UnexpectedShapesAreEmptyNotFailures)
{
    struct Case {
        const char* route;
        json body;
        const char* command;
        json args;
        json expected;
    };
    const json review_args = {{"id", 1}, {"country", "us"}};
    const json chart_args = {{"kind", "top-free"}, {"country", "us"}};
    // These bodies are valid JSON in the wrong shape: results as an object, a top-level array, a
    // single entry object instead of an array, feed as a string, or no feed. Lists answer an empty
    // array and lookups answer null, never an error.
    const Case cases[] = {
        {"search", {{"results", {{"k", 1}}}}, "app_search", {{"query", "x"}}, json::array()},
        {"search", json::array({1, 2}), "app_search", {{"query", "x"}}, json::array()},
        {"lookup", {{"results", json::array()}}, "app_lookup", {{"id", 1}}, nullptr},
        {"lookup", {{"results", "none"}}, "app_lookup", {{"id", 1}}, nullptr},
        {"reviews", {{"feed", {{"entry", review_entry(0)}}}}, "app_reviews", review_args, json::array()},
        {"reviews", {{"feed", "x"}}, "app_reviews", review_args, json::array()},
        {"reviews", json::object(), "app_reviews", review_args, json::array()},
        {"chart", {{"feed", {{"results", json::object()}}}}, "app_chart", chart_args, json::array()},
        {"chart", {{"results", json::array({1})}}, "app_chart", chart_args, json::array()},
    };
    for (const auto& c : cases) {
        serve({{c.route, {{"json", c.body}}}});
        auto answer = run(c.command, c.args);
        ASSERT_TRUE(answer) << c.body.dump() << ": " << answer.error();
        EXPECT_EQ(*answer, c.expected) << c.body.dump();
    }
}

TEST_F(AppStore, FailuresCarryTheCommandsPrefix)
{
    struct Case {
        const char* route;
        json script;
        const char* command;
        json args;
        std::string message; // the whole message; "{url}" is the fake's address
        bool exact;          // false: the message only starts with it
    };
    const json review_args = {{"id", 1001}, {"country", "us"}};
    const json chart_args = {{"kind", "top-free"}, {"country", "us"}};
    const json movers_args = {{"country", "us"}, {"kind", "top-free"}};
    const json mover_without_rank = json::array({{{"appId", 1},
                                                  {"name", "n"},
                                                  {"developer", "d"},
                                                  {"icon", "i"},
                                                  {"url", "u"},
                                                  {"genre", "g"},
                                                  {"delta", 0},
                                                  {"isNew", false}}});
    const json mover_new_as_text = json::array({{{"appId", 1},
                                                 {"name", "n"},
                                                 {"developer", "d"},
                                                 {"icon", "i"},
                                                 {"url", "u"},
                                                 {"genre", "g"},
                                                 {"rank", 1},
                                                 {"delta", 0},
                                                 {"isNew", "yes"}}});
    // An HTTP error gives the command's prefix and ends with "(status N)". A dropped connection
    // gives the prefix and then the client's own text. A body that does not parse, or a movers row
    // with a missing or mistyped field, gives "Failed to read JSON: " without the prefix, naming
    // the field and row where that is known.
    const Case cases[] = {
        {"chart",
         {{"status", 404}, {"raw", "Not Found"}},
         "app_chart",
         chart_args,
         "Chart fetch failed: Not Found (status 404)",
         true},
        // A 502 whose body is not UTF-8: the status is the failure. The
        // address, however long, is never part of it.
        {"search",
         {{"status", 502}, {"base64", "//79AIA="}},
         "app_search",
         {{"query", "photo & video"}},
         "App Store search failed: the service could not be reached (status 502)",
         true},
        {"lookup",
         {{"status", 500}},
         "app_lookup",
         {{"id", 5}},
         "App lookup failed: the service had an internal error (status 500)",
         true},
        {"reviews",
         {{"status", 403}},
         "app_reviews",
         review_args,
         "Reviews fetch failed: the service did not allow this (status 403)",
         true},
        {"movers",
         {{"status", 401}},
         "market_movers",
         movers_args,
         "Movers fetch failed: the service did not accept the sign-in (status 401)",
         true},
        // A dropped connection is the client's own text after the prefix.
        {"search", {{"drop", true}}, "app_search", {{"query", "x"}}, "App Store search failed: ", false},
        {"lookup",
         {{"drop", true}},
         "app_lookup_by_bundle",
         {{"bundleId", "b"}, {"country", "us"}},
         "App lookup failed: ",
         false},
        {"reviews", {{"drop", true}}, "app_reviews", review_args, "Reviews fetch failed: ", false},
        {"chart", {{"drop", true}}, "app_chart", chart_args, "Chart fetch failed: ", false},
        {"movers", {{"drop", true}}, "market_movers", movers_args, "Movers fetch failed: ", false},
        // Bodies that are not JSON fail without the command's prefix.
        {"search", {{"raw", "<html>"}}, "app_search", {{"query", "x"}}, "Failed to read JSON: ", false},
        {"reviews", {{"base64", "//79AIA="}}, "app_reviews", review_args, "Failed to read JSON: ", false},
        {"chart", {{"raw", ""}}, "app_chart", chart_args, "Failed to read JSON: ", false},
        {"movers",
         {{"json", mover_without_rank}},
         "market_movers",
         movers_args,
         "Failed to read JSON: missing field `rank` at row 0",
         true},
        {"movers",
         {{"json", mover_new_as_text}},
         "market_movers",
         movers_args,
         "Failed to read JSON: invalid type: string, expected a boolean for `isNew` at row 0",
         true},
        {"movers", {{"json", {{"rows", json::array()}}}}, "market_movers", movers_args, "Failed to read JSON: ", false},
    };
    for (const auto& c : cases) {
        serve({{c.route, c.script}});
        auto answer = run(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.script.dump();
        std::string expected = c.message;
        if (auto at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, url());
        // An inexact case must start with the expected text and add more after it, so an empty
        // reason would not pass.
        if (c.exact) {
            EXPECT_EQ(answer.error(), expected);
        } else {
            EXPECT_TRUE(answer.error().starts_with(expected)) << answer.error();
            EXPECT_GT(answer.error().size(), expected.size()) << c.script.dump();
        }
        // Each failing call makes one request, and no failure leads to a retry.
        EXPECT_EQ(requests().size(), 1u) << "nothing is retried: " << c.script.dump();
    }
}

TEST_F(AppStore, LongQueryGoesWholeAndTheRefusalIsAFailure)
{
    // The fake, like many servers, refuses a target over 8 KB.
    serve();
    // The 10240-character query is sent whole, not shortened. The fake refuses it with 414, and
    // that refusal is the failure reported.
    const std::string query(10240, 'q');
    auto answer = run("app_search", {{"query", query}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "App Store search failed: the service refused the request (status 414)");
}

TEST_F(AppStore, EachCallIsOneRequestAndForgetsTheLast)
{
    // Scripts in an array are served in turn: a 503 first, then a chart whose id is the string
    // "9".
    serve({{"chart", json::array({{{"status", 503}}, {{"json", {{"feed", {{"results", {{{"id", "9"}}}}}}}}}})}});
    const json args = {{"kind", "top-paid"}, {"country", "us"}};
    auto first = run("app_chart", args);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Chart fetch failed: the service is busy (status 503)");
    auto second = run("app_chart", args);
    ASSERT_TRUE(second) << second.error();
    // The second call succeeds and reads "9" as the number 9, so the earlier failure left nothing
    // behind.
    EXPECT_EQ((*second)[0]["id"], 9);
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(AppStore, UnreachableServiceFailsWithThePrefix)
{
    serve();
    // Port 1 on loopback has no listener, so the connection is refused.
    testing_support::ScopedEnv nowhere(config::appstore_web_env, "http://127.0.0.1:1");
    auto answer = run("app_search", {{"query", "x"}});
    ASSERT_FALSE(answer);
    // What failed, in words: not the transfer library's text, nor the address.
    EXPECT_EQ(answer.error(), "App Store search failed: could not connect to the server");
}

TEST_F(AppStore, BadArgumentsAreRefusedBeforeAnyRequest)
{
    serve();
    struct Case {
        const char* command;
        json args;
        const char* key;
    };
    // Each case breaks one key: a negative id, an id beyond the 64-bit range, a fraction, a
    // string, a missing id, a missing country, or a wrong type. The error names the command and
    // the key, and the fake records no request.
    const Case cases[] = {
        {"app_lookup", {{"id", -1}}, "id"},
        {"app_lookup", {{"id", 18446744073709551616.0}}, "id"},
        {"app_lookup", {{"id", 1.5}}, "id"},
        {"app_lookup", {{"id", "3"}}, "id"},
        {"app_lookup", json::object(), "id"},
        {"app_reviews", {{"id", -1}, {"country", "us"}}, "id"},
        {"app_reviews", {{"id", 1}}, "country"},
        {"app_lookup_by_bundle", {{"bundleId", 5}, {"country", "us"}}, "bundleId"},
        {"app_chart", {{"kind", nullptr}, {"country", "us"}}, "kind"},
        {"app_search", {{"query", json::array()}}, "query"},
        {"market_movers", {{"country", 1}, {"kind", "top-free"}}, "country"},
    };
    for (const auto& c : cases) {
        auto answer = run(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_TRUE(
            answer.error().starts_with(std::string("invalid args `") + c.key + "` for command `" + c.command + "`: "))
            << answer.error();
    }
    EXPECT_TRUE(requests().empty());
}
