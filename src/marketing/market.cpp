/*
 * Reads public App Store data (search, lookup, customer reviews and top charts) from the
 * configured web and feed services, and asks a cloud RPC for chart movers. Every request goes
 * through fetch, alone or inside get_json, which turns a transport failure or an error status into
 * a message starting with the command's prefix. Store answers are read leniently: the reading
 * helpers give 0, empty text or null for anything missing or of the wrong type, so odd entries
 * become sparse records or are skipped. Movers are read strictly: one malformed row fails the
 * whole answer, naming its row. form_query builds the form-encoded query strings the requests use.
 */
#include "marketing/market.h"

#include "config/app_config.h"
#include "marketing/market_texts.h"
#include "platform/service_error.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <charconv>
#include <exception>
#include <limits>

namespace market {

namespace {

// Sent as the search's "limit" parameter.
constexpr size_t search_limit = 24;
// Counts only entries that parse as reviews.
constexpr size_t review_limit = 12;

// ---- Reading rules

// A JSON integer (no fraction, no exponent) within the signed 64-bit range.
std::optional<int64_t> whole_number(const json& value)
{
    // An unsigned value above the int64_t maximum, such as 2^63, gives nullopt. A float such as
    // 3.0 is neither unsigned nor integer here, so it gives nullopt too.
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

int64_t integer(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    // A missing key, a float or an out-of-range value all read as 0.
    return value ? whole_number(*value).value_or(0) : 0;
}

double number(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    // Integer and float values alike are read as double; anything else gives 0.
    return value && value->is_number() ? value->get<double>() : 0;
}

// An optional sign and ASCII digits, nothing else, within the signed 64-bit
// range.
std::optional<int64_t> integer_in_text(std::string_view digits)
{
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Examples: "+42" → 42, "-7" → -7. " 42", "4.2", "" and a lone "-" give nullopt.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Parse the magnitude with its sign so that the lowest value still fits.
    std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
    int64_t value = 0;
    // from_chars accepts a leading '-' but not '+', which is why the sign is taken off and only a
    // minus is put back.
    auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    // Out-of-range digits such as "99999999999999999999" give nullopt; any unparsed tail also
    // fails.
    if (error != std::errc() || end != signed_digits.data() + signed_digits.size())
        return std::nullopt;
    return value;
}

int64_t integer_from_text(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    if (!value || !value->is_string())
        return 0;
    // Only a string value is parsed; a JSON number under this key reads as 0.
    return integer_in_text(value->get_ref<const std::string&>()).value_or(0);
}

int64_t count(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    // Only the array's length counts; its elements are not checked.
    return value && value->is_array() ? static_cast<int64_t>(value->size()) : 0;
}

// `object[key]` when it is there, else null, so chains of keys read on.
const json& step(const json& object, std::string_view key)
{
    // A function-local static null, so the returned reference stays valid after the call and type
    // checks on it simply fail.
    static const json none;
    const json* value = member(object, key);
    return value ? *value : none;
}

// ---- Requests

std::string base_url(const char* default_url, const char* env_name)
{
    auto url = config::service_url(default_url, env_name);
    // Trailing slashes are removed so joined paths don't double them: "host/" becomes "host".
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string web_url()
{
    return base_url(config::appstore_web, config::appstore_web_env);
}

std::string feed_url()
{
    return base_url(config::appstore_feed, config::appstore_feed_env);
}

// The answer's body, or the failure worded with the command's prefix: the
// client's text when no answer came, the service's words and the status for
// an error status. The address is no part of it: it may be long, and says
// nothing the prefix does not.
Result<std::string> fetch(const http::Request& request, std::string_view prefix)
{
    auto response = http::send(request);
    if (!response)
        return fail(std::string(prefix) + response.error());
    if (response->error_status())
        return fail(std::string(prefix) + service_error::words(response->status, response->body)
                    + std::string(texts::status_code) + std::to_string(response->status) + ")");
    // The body is moved out rather than copied.
    return std::move(response->body);
}

Result<json> get_json(std::string url, std::string_view prefix)
{
    http::Request request;
    request.url = std::move(url);
    auto body = TRY(fetch(request, prefix));
    // A body that does not parse fails with read_json's error; the prefix is not added to it.
    return json_io::read_json(body);
}

std::optional<MarketApp> first_result(const json& answer)
{
    // No "results", a non-array or an empty array answers nullopt; only the first result is
    // parsed.
    const json& results = step(answer, "results");
    if (!results.is_array() || results.empty())
        return std::nullopt;
    return parse_app(results.front());
}

// ---- Movers, read strictly

std::string at_row(size_t row)
{
    // Indexes count from 0, as parse_movers passes them, so the first row reads " at row 0".
    return " at row " + std::to_string(row);
}

Result<Mover> read_mover(const json& row, size_t index)
{
    // The field names listed here fix which keys fields may read; failures name "struct Mover" and
    // end with the row suffix.
    json_io::Fields<"appId", "name", "developer", "icon", "url", "genre", "rank", "prevRank", "delta", "isNew"> fields(
        row, "struct Mover", json_io::FieldNaming::Named, at_row(index));
    // A row that is not an object fails before any field is read.
    TRY(fields.check_object());
    constexpr std::string_view whole = "a signed 64-bit integer";
    Mover mover;
    // Each field is required with its type; the first failure ends the read and becomes the whole
    // list's failure.
    mover.appId = TRY(fields.i64("appId", whole));
    mover.name = TRY(fields.text("name"));
    mover.developer = TRY(fields.text("developer"));
    mover.icon = TRY(fields.text("icon"));
    mover.url = TRY(fields.text("url"));
    mover.genre = TRY(fields.text("genre"));
    mover.rank = TRY(fields.i64("rank", whole));
    // Missing and null both mean the app was not on the chart before.
    const json* previous = fields.get("prevRank");
    if (previous && !previous->is_null())
        mover.prevRank = TRY(fields.i64("prevRank", whole));
    // delta and isNew are required even for a row with no previous rank.
    mover.delta = TRY(fields.i64("delta", whole));
    mover.isNew = TRY(fields.boolean("isNew"));
    return mover;
}

} // namespace

json to_json(const MarketApp& app)
{
    // Keys follow the MarketApp member names, not the store's own field names that parse_app
    // reads.
    return json{
        {"id", app.id},
        {"name", app.name},
        {"developer", app.developer},
        {"icon", app.icon},
        {"rating", app.rating},
        {"ratingCount", app.ratingCount},
        {"price", app.price},
        {"genre", app.genre},
        {"screenshots", app.screenshots},
        {"description", app.description},
        {"url", app.url},
        {"bundleId", app.bundleId},
        {"version", app.version},
        {"updated", app.updated},
        {"released", app.released},
        {"sizeBytes", app.sizeBytes},
        {"contentRating", app.contentRating},
        {"minOs", app.minOs},
        {"seller", app.seller},
        {"languages", app.languages},
        {"advisories", app.advisories},
        {"releaseNotes", app.releaseNotes},
    };
}

json to_json(const Review& review)
{
    return json{
        {"author", review.author},
        {"title", review.title},
        {"content", review.content},
        {"rating", review.rating},
    };
}

json to_json(const Mover& mover)
{
    // A missing previous rank is written as null, matching how read_mover accepts it.
    return json{
        {"appId", mover.appId},
        {"name", mover.name},
        {"developer", mover.developer},
        {"icon", mover.icon},
        {"url", mover.url},
        {"genre", mover.genre},
        {"rank", mover.rank},
        {"prevRank", mover.prevRank ? json(*mover.prevRank) : json(nullptr)},
        {"delta", mover.delta},
        {"isNew", mover.isNew},
    };
}

std::vector<std::string> string_list(const json& object, std::string_view key)
{
    std::vector<std::string> out;
    const json* list = member(object, key);
    // A missing or non-array value gives an empty list; non-string elements are dropped, not
    // failing.
    if (!list || !list->is_array())
        return out;
    for (const auto& element : *list)
        if (element.is_string())
            out.push_back(element.get<std::string>());
    return out;
}

MarketApp parse_app(const json& result)
{
    MarketApp app;
    // Every field uses the lenient readers, so a result missing fields still gives a MarketApp
    // with zeros and empty text.
    app.id = integer(result, "trackId");
    app.name = member_text(result, "trackName");
    app.developer = member_text(result, "artistName");
    app.icon = member_text(result, "artworkUrl512");
    app.rating = number(result, "averageUserRating");
    app.ratingCount = integer(result, "userRatingCount");
    app.price = member_text(result, "formattedPrice");
    app.genre = member_text(result, "primaryGenreName");
    app.screenshots = string_list(result, "screenshotUrls");
    app.description = member_text(result, "description");
    app.url = member_text(result, "trackViewUrl");
    app.bundleId = member_text(result, "bundleId");
    app.version = member_text(result, "version");
    app.updated = member_text(result, "currentVersionReleaseDate");
    app.released = member_text(result, "releaseDate");
    // The size arrives as text: "12345" gives 12345, and anything else gives 0.
    app.sizeBytes = integer_from_text(result, "fileSizeBytes");
    app.contentRating = member_text(result, "contentAdvisoryRating");
    app.minOs = member_text(result, "minimumOsVersion");
    app.seller = member_text(result, "sellerName");
    // Only the number of language codes is kept, not the codes themselves.
    app.languages = count(result, "languageCodesISO2A");
    app.advisories = string_list(result, "advisories");
    app.releaseNotes = member_text(result, "releaseNotes");
    return app;
}

MarketApp parse_chart_entry(const json& entry)
{
    MarketApp app;
    // Chart entries carry the id as text, so it is parsed rather than read as a number.
    app.id = integer_from_text(entry, "id");
    app.name = member_text(entry, "name");
    app.developer = member_text(entry, "artistName");
    app.icon = member_text(entry, "artworkUrl100");
    const json& genres = step(entry, "genres");
    // The genre is the name of the first element of "genres", if there is one.
    if (genres.is_array() && !genres.empty())
        app.genre = member_text(genres.front(), "name");
    app.url = member_text(entry, "url");
    app.released = member_text(entry, "releaseDate");
    // Chart entries are read for no separate seller, so it mirrors the developer.
    app.seller = app.developer;
    return app;
}

std::optional<Review> parse_review(const json& entry)
{
    // A label of "5" gives rating 5. An entry with a missing or non-integer label is not a review
    // and is skipped.
    const json& label = step(step(entry, "im:rating"), "label");
    if (!label.is_string())
        return std::nullopt;
    auto rating = integer_in_text(label.get_ref<const std::string&>());
    if (!rating)
        return std::nullopt;
    Review review;
    review.author = member_text(step(step(entry, "author"), "name"), "label");
    review.title = member_text(step(entry, "title"), "label");
    review.content = member_text(step(entry, "content"), "label");
    review.rating = *rating;
    return review;
}

Result<std::vector<Mover>> parse_movers(std::string_view body)
{
    // A body that does not parse fails with read_json's error.
    auto answer = TRY(json_io::read_json(body));
    if (!answer.is_array())
        return fail(json_io::read_error(json_io::invalid_type(answer, "a sequence of movers")));
    std::vector<Mover> movers;
    movers.reserve(answer.size());
    // The first row that fails fails the whole list; no partial list is answered.
    for (size_t i = 0; i < answer.size(); ++i) {
        auto mover = read_mover(answer[i], i);
        if (!mover)
            return fail(json_io::read_error(mover.error()));
        movers.push_back(std::move(*mover));
    }
    return movers;
}

std::string storefront(std::string_view country)
{
    // Example: " GB " gives "gb"; blank input gives "us".
    auto normal = text_util::lower_unicode(text_util::trim(country));
    return normal.empty() ? std::string("us") : normal;
}

std::string chart_kind(std::string_view kind)
{
    // The comparison is exact, so "Top-Paid" gives "top-free".
    return kind == "top-paid" ? "top-paid" : "top-free";
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view value) {
        for (unsigned char ch : value) {
            // Only letters, digits and *-._ pass through unchanged. Every other byte, each byte of
            // a multi-byte UTF-8 character included, becomes %XX with uppercase hex.
            bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '*'
                || ch == '-' || ch == '.' || ch == '_';
            if (kept) {
                out += static_cast<char>(ch);
            } else if (ch == ' ') {
                // A space becomes '+', so "a b&c" encodes as "a+b%26c".
                out += '+';
            } else {
                out += '%';
                out += hex[ch >> 4];
                out += hex[ch & 0x0F];
            }
        }
    };
    std::string out;
    // Pairs are joined with '&' in the order given, and keys are encoded like values.
    for (auto& [key, value] : pairs) {
        if (!out.empty())
            out += '&';
        encode(out, key);
        out += '=';
        encode(out, value);
    }
    return out;
}

Result<std::vector<MarketApp>> run_search(std::string_view query)
{
    auto term = text_util::trim(query);
    // A blank term answers an empty list without any request.
    if (term.empty())
        return std::vector<MarketApp>{};
    // Search always goes to the "us" storefront, whatever storefront other commands use.
    auto answer = TRY(get_json(web_url() + "/search?"
                                   + form_query({{"term", std::string(term)},
                                                 {"country", "us"},
                                                 {"entity", "software"},
                                                 {"limit", std::to_string(search_limit)}}),
                               texts::search_failed));
    std::vector<MarketApp> apps;
    const json& results = step(answer, "results");
    // A missing or non-array "results" answers an empty list.
    if (results.is_array())
        for (const auto& result : results)
            apps.push_back(parse_app(result));
    return apps;
}

Result<std::optional<MarketApp>> lookup(uint64_t id)
{
    auto answer =
        TRY(get_json(web_url() + "/lookup?" + form_query({{"id", std::to_string(id)}}), texts::lookup_failed));
    return first_result(answer);
}

Result<std::optional<MarketApp>> lookup_by_bundle(std::string_view bundle_id, std::string_view country)
{
    // A blank bundle id answers nullopt without any request.
    auto bundle = text_util::trim(bundle_id);
    if (bundle.empty())
        return std::nullopt;
    auto answer = TRY(get_json(web_url() + "/lookup?"
                                   + form_query({{"bundleId", std::string(bundle)}, {"country", std::string(country)}}),
                               texts::lookup_failed));
    return first_result(answer);
}

Result<std::vector<Review>> reviews(uint64_t id, std::string_view country)
{
    // The storefront goes in as one path segment, whatever it holds.
    auto answer = TRY(get_json(web_url() + "/" + http::percent_encode(country)
                                   + "/rss/customerreviews/id=" + std::to_string(id) + "/sortby=mostrecent/json",
                               texts::reviews_failed));
    std::vector<Review> out;
    const json& entries = step(step(answer, "feed"), "entry");
    if (!entries.is_array())
        return out;
    for (const auto& entry : entries) {
        // Stops once review_limit reviews are kept; skipped entries don't count toward it.
        if (out.size() == review_limit)
            break;
        if (auto review = parse_review(entry))
            out.push_back(std::move(*review));
    }
    return out;
}

Result<std::vector<MarketApp>> chart(std::string_view kind, std::string_view country)
{
    // Both the country and the kind are percent-encoded as single path segments.
    auto answer = TRY(get_json(feed_url() + "/api/v2/" + http::percent_encode(country) + "/apps/"
                                   + http::percent_encode(kind) + "/50/apps.json",
                               texts::chart_failed));
    std::vector<MarketApp> apps;
    const json& results = step(step(answer, "feed"), "results");
    if (results.is_array())
        for (const auto& entry : results)
            apps.push_back(parse_chart_entry(entry));
    return apps;
}

http::Request movers_request(std::string_view country, std::string_view kind)
{
    http::Request request;
    request.method = http::Method::Post;
    // The cloud base has its trailing slashes removed like the other bases.
    request.url = base_url(config::cloud_base, config::cloud_base_env) + "/rest/v1/rpc/market_movers";
    // The configured publishable key is sent as the "apikey" header.
    request.headers = {{"apikey", config::cloud_publishable_key}};
    request.content_type = "application/json";
    // The replace handler swaps invalid UTF-8 in the country or kind for a replacement character
    // instead of throwing.
    request.body = json{{"p_country", std::string(country)}, {"p_kind", std::string(kind)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    return request;
}

Result<std::vector<Mover>> movers(std::string_view country, std::string_view kind)
{
    // fetch's failures carry movers_failed as their prefix, while parse failures come from
    // parse_movers without it.
    auto body = TRY(fetch(movers_request(country, kind), texts::movers_failed));
    return parse_movers(body);
}

} // namespace market
