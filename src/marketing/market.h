#pragma once

// Public App Store data for market research: search, lookup by id or bundle
// id, an app's recent reviews, the top charts, and the chart movers the cloud
// backend computes. Keeps no state and writes nothing: every call makes one
// blocking request and forgets. Safe to call from any thread.

#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace market {

// One App Store app, from a search or lookup result or a chart entry.
struct MarketApp {
    int64_t id = 0;
    std::string name;
    std::string developer;
    std::string icon;
    double rating = 0;
    int64_t ratingCount = 0;
    std::string price;
    std::string genre;
    std::vector<std::string> screenshots;
    std::string description;
    std::string url;
    std::string bundleId;
    std::string version;
    std::string updated;
    std::string released;
    int64_t sizeBytes = 0;
    std::string contentRating;
    std::string minOs;
    std::string seller;
    int64_t languages = 0;
    std::vector<std::string> advisories;
    std::string releaseNotes;
};
json to_json(const MarketApp& app);

// One customer review.
struct Review {
    std::string author;
    std::string title;
    std::string content;
    int64_t rating = 0;
};
json to_json(const Review& review);

// One row of the chart comparison the cloud backend keeps.
struct Mover {
    int64_t appId = 0;
    std::string name;
    std::string developer;
    std::string icon;
    std::string url;
    std::string genre;
    int64_t rank = 0;
    std::optional<int64_t> prevRank;
    int64_t delta = 0;
    bool isNew = false;
};
json to_json(const Mover& mover);

// ---- Reading the store's answers, leniently: a missing or mistyped value is
// its field's default.

// The strings among the elements of `object[key]`, in order.
std::vector<std::string> string_list(const json& object, std::string_view key);
// One search or lookup result.
MarketApp parse_app(const json& result);
// One entry of the chart feed.
MarketApp parse_chart_entry(const json& entry);
// One entry of the review feed; none when its rating label is missing or not
// a whole number written as text.
std::optional<Review> parse_review(const json& entry);
// The movers function's answer, read strictly: one bad row fails it all.
Result<std::vector<Mover>> parse_movers(std::string_view body);

// ---- Normalising arguments before a request.

// Trimmed and lower-cased; "us" when nothing is left.
std::string storefront(std::string_view country);
// "top-paid" for exactly that text, "top-free" for anything else.
std::string chart_kind(std::string_view kind);
// A query string of the pairs in their order, each key and value in the URL
// Standard's form encoding (a space as "+").
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- The requests. Arguments are taken as given; the commands normalise
// them first.

// The App Store search for the trimmed text in the "us" storefront, at most
// 24 apps; empty, with no request, when the text is blank.
Result<std::vector<MarketApp>> run_search(std::string_view query);
// The app of that id, or none when the store knows no such app.
Result<std::optional<MarketApp>> lookup(uint64_t id);
// The app of that bundle id in a storefront; none without a request when the
// trimmed bundle id is empty.
Result<std::optional<MarketApp>> lookup_by_bundle(std::string_view bundle_id, std::string_view country);
// The app's most recent reviews, at most 12.
Result<std::vector<Review>> reviews(uint64_t id, std::string_view country);
// The storefront's top-free or top-paid chart, 50 places.
Result<std::vector<MarketApp>> chart(std::string_view kind, std::string_view country);
// The request for the movers of a chart: exactly `apikey` and
// `Content-Type`, never the user's session.
http::Request movers_request(std::string_view country, std::string_view kind);
Result<std::vector<Mover>> movers(std::string_view country, std::string_view kind);

} // namespace market
