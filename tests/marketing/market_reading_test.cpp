/*
 * Tests of the market module's readers and request builders. Each reading case hands a JSON value
 * or body text to parse_app, parse_chart_entry, parse_review or parse_movers, then compares what
 * to_json renders back, so the tables pin one conversion rule per field kind rather than whole
 * records. The remaining cases check storefront normalisation, chart_kind's fallback, form_query's
 * encoding and the shape of the movers request. Only the last test touches the environment, and
 * its ScopedEnv restores it when the test ends.
 */
#include "marketing/market.h"

#include "config/app_config.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using testing_support::ScopedEnv;

namespace {

// The one field of a search result that a case is about, read back through
// the record's JSON.
json app_field(const json& result, const char* key)
{
    // to_json returns a temporary, so operator[] here is the non-const one: a key the record does
    // not write reads back as null instead of failing.
    return market::to_json(market::parse_app(result))[key];
}

json chart_field(const json& entry, const char* key)
{
    return market::to_json(market::parse_chart_entry(entry))[key];
}

} // namespace

TEST(MarketReading, SearchResultFieldsByTheirRules)
{
    struct Case {
        json result;
        const char* key;
        json expected;
    };
    // The braces build nlohmann values, and the "_json" rows exist to get floats from text. For
    // example, 5.0 and 1e3 parse as floating-point numbers and give 0 even though their value is
    // whole. The unsigned 2^63 is one past int64 max, so it gives 0 too.
    const Case cases[] = {
        // Integer: whole JSON numbers within the signed 64-bit range only.
        {{{"trackId", 1001}}, "id", 1001},
        {json::object(), "id", 0},
        {{{"trackId", 12.5}}, "id", 0},
        {"{\"trackId\": 5.0}"_json, "id", 0},
        {"{\"trackId\": 1e3}"_json, "id", 0},
        {{{"trackId", "1001"}}, "id", 0},
        {{{"trackId", -4}}, "id", -4},
        {{{"trackId", std::numeric_limits<int64_t>::max()}}, "id", std::numeric_limits<int64_t>::max()},
        {{{"trackId", 9223372036854775808ull}}, "id", 0},
        {"{\"trackId\": 99999999999999999999}"_json, "id", 0},
        {{{"userRatingCount", true}}, "ratingCount", 0},
        // Number: any JSON number.
        {{{"averageUserRating", 4}}, "rating", 4.0},
        {{{"averageUserRating", 4.61803}}, "rating", 4.61803},
        {{{"averageUserRating", "4.5"}}, "rating", 0.0},
        // Integer from text.
        {{{"fileSizeBytes", "900"}}, "sizeBytes", 900},
        {{{"fileSizeBytes", "+7"}}, "sizeBytes", 7},
        {{{"fileSizeBytes", "-7"}}, "sizeBytes", -7},
        {{{"fileSizeBytes", 900}}, "sizeBytes", 0},
        {{{"fileSizeBytes", "12 MB"}}, "sizeBytes", 0},
        {{{"fileSizeBytes", ""}}, "sizeBytes", 0},
        {{{"fileSizeBytes", "+"}}, "sizeBytes", 0},
        {{{"fileSizeBytes", " 900"}}, "sizeBytes", 0},
        {{{"fileSizeBytes", "900 "}}, "sizeBytes", 0},
        {{{"fileSizeBytes", "+-9"}}, "sizeBytes", 0},
        {{{"fileSizeBytes", "9223372036854775807"}}, "sizeBytes", std::numeric_limits<int64_t>::max()},
        {{{"fileSizeBytes", "-9223372036854775808"}}, "sizeBytes", std::numeric_limits<int64_t>::min()},
        {{{"fileSizeBytes", "9223372036854775808"}}, "sizeBytes", 0},
        // Count: elements of any kind.
        {{{"languageCodesISO2A", {"EN", "DE", nullptr}}}, "languages", 3},
        {{{"languageCodesISO2A", "EN"}}, "languages", 0},
        // Text list: the strings only.
        {{{"screenshotUrls", {"a", nullptr, 3, "b"}}}, "screenshots", {"a", "b"}},
        {{{"advisories", "Mild"}}, "advisories", json::array()},
        // Text: strings unchanged, anything else empty.
        {{{"trackName", "  Pebble  "}}, "name", "  Pebble  "},
        {{{"trackName", 7}}, "name", ""},
        {{{"formattedPrice", nullptr}}, "price", ""},
    };
    // The input and the key are streamed on failure so the row that broke can be told apart in the
    // table.
    for (const auto& c : cases)
        EXPECT_EQ(app_field(c.result, c.key), c.expected) << c.result.dump() << " " << c.key;
}

// dump() is compared as text, so this pins the output's key order, which does not follow the
// input's order. Every absent field still appears with its default, and seller here comes from
// sellerName.
TEST(MarketReading, SearchResultKeepsTheRecordsFieldOrder)
{
    const json result = {{"trackId", 1},         {"trackName", "N"},  {"artistName", "A"},
                         {"artworkUrl512", "I"}, {"sellerName", "S"}, {"primaryGenreName", "G"}};
    auto app = market::to_json(market::parse_app(result));
    EXPECT_EQ(app.dump(),
              R"({"id":1,"name":"N","developer":"A","icon":"I","rating":0.0,"ratingCount":0,"price":"",)"
              R"("genre":"G","screenshots":[],"description":"","url":"","bundleId":"","version":"",)"
              R"("updated":"","released":"","sizeBytes":0,"contentRating":"","minOs":"","seller":"S",)"
              R"("languages":0,"advisories":[],"releaseNotes":""})");
}

TEST(MarketReading, ValuesThatAreNotObjectsGiveDefaults)
{
    // These are four non-object kinds: null, number, string and array. Each must give the default
    // record, no review and an empty list rather than an error.
    for (const json& value : {json(nullptr), json(3), json("text"), json::array({1, 2})}) {
        EXPECT_EQ(market::to_json(market::parse_app(value)), market::to_json(market::MarketApp{})) << value.dump();
        EXPECT_EQ(market::to_json(market::parse_chart_entry(value)), market::to_json(market::MarketApp{}));
        EXPECT_FALSE(market::parse_review(value));
        EXPECT_TRUE(market::string_list(value, "k").empty());
    }
}

// In a chart entry the id is read from text, and artistName fills both developer and seller. The
// genre is the name of the first element of genres, and the search-result key trackName is
// ignored.
TEST(MarketReading, ChartEntry)
{
    const json entry = {{"id", "1001"},
                        {"name", "Pebble Notes"},
                        {"artistName", "Quiet Stone"},
                        {"artworkUrl100", "data:image/png;base64,AA=="},
                        {"genres", {{{"name", "Productivity"}}, {{"name", "Utilities"}}}},
                        {"url", "http://127.0.0.1/app/1001"},
                        {"releaseDate", "2021-03-15"},
                        {"trackName", "ignored"}};
    market::MarketApp expected;
    expected.id = 1001;
    expected.name = "Pebble Notes";
    expected.developer = "Quiet Stone";
    expected.seller = "Quiet Stone";
    expected.icon = "data:image/png;base64,AA==";
    expected.genre = "Productivity";
    expected.url = "http://127.0.0.1/app/1001";
    expected.released = "2021-03-15";
    EXPECT_EQ(market::to_json(market::parse_chart_entry(entry)), market::to_json(expected));

    struct Case {
        json entry;
        const char* key;
        json expected;
    };
    // In the fourth case, the braces make genres one object rather than an array of objects, so it
    // gives "". A numeric id gives 0 because chart ids are only read from text.
    const Case cases[] = {
        {{{"genres", json::array()}}, "genre", ""},
        {{{"genres", {"Productivity"}}}, "genre", ""},
        {{{"genres", {{{"name", 5}}}}}, "genre", ""},
        {{{"genres", {{"name", "Games"}}}}, "genre", ""},
        {{{"id", "abc"}}, "id", 0},
        {{{"id", 1001}}, "id", 0},
        {{{"id", "-3"}}, "id", -3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chart_field(c.entry, c.key), c.expected) << c.entry.dump();
}

TEST(MarketReading, ReviewEntry)
{
    struct Case {
        json entry;
        // An empty optional means the case expects parse_review to refuse the entry altogether
        // rather than give a review of defaults.
        std::optional<json> expected; // none: the entry gives no review
    };
    const json full = {{"author", {{"name", {{"label", "mira"}}}}},
                       {"im:rating", {{"label", "5"}}},
                       {"title", {{"label", "Just works"}}},
                       {"content", {{"label", "Never loses a note."}}}};
    // The rating label decides whether there is a review at all. It must be text holding a signed
    // integer with no spaces and no fraction that fits in 64 bits. The author, title and content
    // only fall back to "" when a level is missing or mistyped.
    const Case cases[] = {
        {full, json{{"author", "mira"}, {"title", "Just works"}, {"content", "Never loses a note."}, {"rating", 5}}},
        {{{"im:rating", {{"label", "+4"}}}}, json{{"author", ""}, {"title", ""}, {"content", ""}, {"rating", 4}}},
        // Missing levels give empty text; a mistyped one too.
        {{{"im:rating", {{"label", "3"}}}, {"author", "mira"}, {"title", {{"label", 9}}}, {"content", {{"x", "y"}}}},
         json{{"author", ""}, {"title", ""}, {"content", ""}, {"rating", 3}}},
        {{{"author", {{"name", {{"label", "no stars"}}}}}}, std::nullopt},
        {{{"im:rating", "5"}}, std::nullopt},
        {{{"im:rating", {{"label", 5}}}}, std::nullopt},
        {{{"im:rating", {{"label", "4.5"}}}}, std::nullopt},
        {{{"im:rating", {{"label", ""}}}}, std::nullopt},
        {{{"im:rating", {{"label", " 4"}}}}, std::nullopt},
        {{{"im:rating", {{"label", "99999999999999999999"}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto review = market::parse_review(c.entry);
        ASSERT_EQ(review.has_value(), c.expected.has_value()) << c.entry.dump();
        if (review) {
            EXPECT_EQ(market::to_json(*review), *c.expected) << c.entry.dump();
        }
    }
}

// parse_movers is strict, unlike the search readers: a missing, mistyped or out-of-range field
// fails the whole body. Unknown keys such as "extra" are ignored, as the first row shows.
TEST(MarketReading, MoverRowsAreReadStrictly)
{
    const json row = {{"appId", 1001},
                      {"name", "Pebble Notes"},
                      {"developer", "Quiet Stone"},
                      {"icon", "data:image/png;base64,AA=="},
                      {"url", "http://127.0.0.1/app/1001"},
                      {"genre", "Productivity"},
                      {"rank", 3},
                      {"prevRank", 9},
                      {"delta", 6},
                      {"isNew", false},
                      {"extra", "ignored"}};
    auto read = market::parse_movers(json::array({row}).dump());
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(market::to_json(read->front()).dump(),
              R"({"appId":1001,"name":"Pebble Notes","developer":"Quiet Stone","icon":"data:image/png;base64,AA==",)"
              R"("url":"http://127.0.0.1/app/1001","genre":"Productivity","rank":3,"prevRank":9,"delta":6,)"
              R"("isNew":false})");

    // A discarded value marks a key to erase, because null cannot serve as that marker. Null is
    // itself one of the values under test, for prevRank and name.
    auto with = [&](const char* key, json value) {
        json changed = row;
        if (value.is_discarded())
            changed.erase(key);
        else
            changed[key] = std::move(value);
        return json::array({changed}).dump();
    };
    // A default-constructed discarded json is the "remove this key" sentinel read by with().
    const json gone(json::value_t::discarded);
    // prevRank may be missing or null; both read as null.
    for (const auto& body : {with("prevRank", gone), with("prevRank", nullptr)}) {
        auto movers = market::parse_movers(body);
        ASSERT_TRUE(movers) << movers.error();
        EXPECT_TRUE(market::to_json(movers->front())["prevRank"].is_null());
    }

    struct Bad {
        std::string body;
        std::string mentions;
    };
    // Each message must start with the shared prefix and mention the field or place at fault. In
    // {row, 5} the bad element has index 1, so rows are counted from zero. A top-level object is
    // refused because the body must be an array.
    const Bad bad[] = {
        {with("rank", gone), "missing field `rank`"},
        {with("isNew", "true"), "expected a boolean for `isNew`"},
        {with("isNew", 1), "expected a boolean for `isNew`"},
        {with("appId", "1001"), "`appId`"},
        {with("delta", 1.5), "`delta`"},
        {with("rank", 9223372036854775808ull), "`rank`"},
        {with("prevRank", "9"), "`prevRank`"},
        {with("name", nullptr), "`name`"},
        {with("genre", gone), "missing field `genre`"},
        {json::array({row, 5}).dump(), "at row 1"},
        {R"({"rows":[]})", "expected a sequence"},
        {"not json", "parse error"},
    };
    for (const auto& b : bad) {
        auto movers = market::parse_movers(b.body);
        ASSERT_FALSE(movers) << b.body;
        EXPECT_TRUE(movers.error().starts_with("Failed to read JSON: ")) << movers.error();
        EXPECT_NE(movers.error().find(b.mentions), std::string::npos) << movers.error();
    }
    // An empty array is a valid body and yields no movers, not an error.
    EXPECT_EQ(market::parse_movers("[]").value().size(), 0u);
}

TEST(MarketReading, Storefront)
{
    // Surrounding whitespace is trimmed, including Unicode spaces such as U+00A0 and U+2003.
    // Letters are lowercased with full Unicode mapping, so U+0130 becomes two code points. Empty
    // or blank input falls back to "us".
    const std::pair<std::string, std::string> cases[] = {
        {"gb", "gb"},
        {" GB ", "gb"},
        {"\u00a0DE\u2003", "de"},
        {"", "us"},
        {"   ", "us"},
        {"\u00dc", "\u00fc"},
        {"\u00fc", "\u00fc"},
        {"\u03a9X", "\u03c9x"},
        {"\u0130", "i\u0307"},
        // Not refused here: they travel as one encoded path segment or value.
        {"..", ".."},
        {"US/../X", "us/../x"},
        {"us?x=1", "us?x=1"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(market::storefront(in), out) << in;
}

TEST(MarketReading, ChartKind)
{
    // Only the exact text "top-paid" selects the paid chart. Any other case, padding or kind falls
    // back to "top-free".
    EXPECT_EQ(market::chart_kind("top-paid"), "top-paid");
    for (const char* other : {"top-free", "TOP-PAID", " top-paid", "top-paid ", "", "top-grossing"})
        EXPECT_EQ(market::chart_kind(other), "top-free") << other;
}

TEST(MarketReading, FormQueryEncoding)
{
    // Space becomes "+", and only letters, digits and * - . _ pass through unchanged; "~" is
    // escaped. Other bytes become uppercase %XX of their UTF-8, so "ü" gives %C3%BC.
    const std::pair<std::string, std::string> cases[] = {
        {"photo & video", "photo+%26+video"}, {"a*b-c.d_e", "a*b-c.d_e"}, {"~!'()", "%7E%21%27%28%29"},
        {"a+b=c&d", "a%2Bb%3Dc%26d"},         {"\u00fc", "%C3%BC"},       {"/..", "%2F.."},
        {"line\nfeed", "line%0Afeed"},
    };
    for (const auto& [value, encoded] : cases)
        EXPECT_EQ(market::form_query({{"term", value}}), "term=" + encoded) << value;
    EXPECT_EQ(market::form_query({{"bundleId", "com.x"}, {"country", "us"}}), "bundleId=com.x&country=us");
    // Keys are encoded by the same rules as values.
    EXPECT_EQ(market::form_query({{"a b", "c"}}), "a+b=c");
}

TEST(MarketReading, MoversRequestCarriesTheKeyAndNoSession)
{
    // The base ends in a slash, and the expected URL shows it is joined to the path without
    // doubling it. Port 9 is only text here, since building a request sends nothing.
    ScopedEnv cloud(config::cloud_base_env, "http://127.0.0.1:9/");
    auto request = market::movers_request("gb", "top-paid");
    EXPECT_EQ(request.method, http::Method::Post);
    EXPECT_EQ(request.url, "http://127.0.0.1:9/rest/v1/rpc/market_movers");
    // The headers hold the publishable key and nothing else, so no session token is attached.
    EXPECT_EQ(request.headers, (http::Headers{{"apikey", config::cloud_publishable_key}}));
    EXPECT_EQ(request.content_type, "application/json");
    // The body keys follow the RPC's parameter names, with the storefront and chart kind passed as
    // given.
    EXPECT_EQ(request.body, R"({"p_country":"gb","p_kind":"top-paid"})");
}
