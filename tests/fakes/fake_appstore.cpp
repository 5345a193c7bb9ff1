// A fake App Store on an ephemeral loopback port: the web service's search,
// lookup and customer-review feed, the marketing feed's charts, and the cloud
// backend's movers function, answered from small fixtures or from scripts.
// Serves all three hosts. Prints its port on its first line, then runs until
// killed.
//
//   fake_appstore CONFIG.json
//
// CONFIG, every key optional:
//   "fixtures": "DIR"   search.json, reviews.json, chart.json, movers.json
//                       (without it, unscripted routes answer {} or [])
//   "log": "FILE"       each request appends one JSON line:
//                       {"method","path","query","apikey","auth",
//                        "content_type","headers","body"}; "path" and
//                       "query" are the bytes as sent, "apikey" is "ok",
//                       "missing" or "wrong", "auth" is "missing" or
//                       "present" (never a value), "headers" the names of
//                       every header received, lower-cased
//   "apikey": "KEY"     the publishable key the movers call must carry
//   "scripts": {ROUTE: SCRIPT}, ROUTE one of "search", "lookup", "reviews",
//                       "chart", "movers" (see scripted.h)
//
// Unscripted, /lookup answers the search fixture's results whose trackId is
// the `id` or whose bundleId is the `bundleId` asked for.

#include "scripted.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

std::filesystem::path g_fixtures;

json fixture(const std::string& name, json fallback)
{
    if (g_fixtures.empty())
        return fallback;
    std::ifstream in(g_fixtures / name);
    auto value = json::parse(in, nullptr, false);
    return value.is_discarded() ? fallback : value;
}

json header_names(const httplib::Request& req)
{
    json names = json::array();
    for (auto& [name, value] : req.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        names.push_back(lower);
    }
    return names;
}

json lookup_answer(const httplib::Request& req)
{
    json results = json::array();
    for (const auto& app : fixture("search.json", json::object()).value("results", json::array())) {
        bool by_id = req.has_param("id") && app.value("trackId", json()).dump() == req.get_param_value("id");
        bool by_bundle = req.has_param("bundleId") && app.value("bundleId", "") == req.get_param_value("bundleId");
        if (by_id || by_bundle)
            results.push_back(app);
    }
    return json{{"resultCount", results.size()}, {"results", results}};
}

} // namespace

int main(int argc, char** argv)
{
    auto config = scripted::read_config(argc, argv, "fake_appstore");
    if (!config)
        return 2;
    g_fixtures = config->value("fixtures", "");
    scripted::Scripts scripts(config->value("scripts", json::object()));
    scripted::Log log(config->value("log", ""));
    const std::string apikey = config->value("apikey", "");

    // Routes are told apart by the raw path, so an encoded "/" in a segment
    // never reaches another route.
    const std::regex reviews_path(R"(/[^/]+/rss/customerreviews/id=[^/]+/sortby=mostrecent/json)");
    const std::regex chart_path(R"(/api/v2/[^/]+/apps/[^/]+/50/apps\.json)");

    auto handle = [&](const httplib::Request& req, httplib::Response& res) {
        auto path = scripted::raw_path(req);
        log.write({{"method", req.method},
                   {"path", path},
                   {"query", scripted::raw_query(req)},
                   {"apikey", scripted::credential(req, "apikey", apikey)},
                   {"auth", req.has_header("Authorization") ? "present" : "missing"},
                   {"content_type", req.has_header("Content-Type") ? req.get_header_value("Content-Type") : ""},
                   {"headers", header_names(req)},
                   {"body", req.body}});
        std::string route;
        json fallback;
        if (req.method == "GET" && path == "/search") {
            route = "search";
            fallback = fixture("search.json", json::object());
        } else if (req.method == "GET" && path == "/lookup") {
            route = "lookup";
            fallback = lookup_answer(req);
        } else if (req.method == "GET" && std::regex_match(path, reviews_path)) {
            route = "reviews";
            fallback = fixture("reviews.json", json::object());
        } else if (req.method == "GET" && std::regex_match(path, chart_path)) {
            route = "chart";
            fallback = fixture("chart.json", json::object());
        } else if (req.method == "POST" && path == "/rest/v1/rpc/market_movers") {
            route = "movers";
            fallback = fixture("movers.json", json::array());
        } else {
            return scripted::send(res, {{"status", 404}, {"json", {{"message", "no such route"}}}});
        }
        auto scripted_answer = scripts.next(route);
        scripted::send(res, scripted_answer ? *scripted_answer : json{{"json", fallback}});
    };
    httplib::Server server;
    server.Get(".*", handle);
    server.Post(".*", handle);

    return scripted::listen(server, "fake_appstore");
}
