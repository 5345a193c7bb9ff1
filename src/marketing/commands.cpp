/*
 * Builds the marketing subsystem's rows of the router's command table. Each row names a command,
 * how it runs, and its typed arguments, and supplies a handler. The handler reads those arguments,
 * calls one function of the ASO, icon, brand, posts, market, screenshot or suggestion code, and
 * turns the result into JSON. Failures from those calls pass out unchanged through TRY, and
 * commands with nothing to answer return JSON null. save_caption and delete_screenshot run as
 * R::Lane, and every other row as R::Thread. Rows that gather many images hand their budget share
 * to answer_budget::keep_until_sent before answering.
 */
#include "marketing/commands.h"

#include "marketing/ai.h"
#include "marketing/app_icon.h"
#include "marketing/aso.h"
#include "marketing/brand.h"
#include "marketing/brand_posts.h"
#include "marketing/market.h"
#include "marketing/screenshots.h"
#include "marketing/suggest.h"

namespace marketing {

// Each handler reads its arguments with args::text, args::u32 or args::u64 under the names its row
// declares, so a renamed argument must change in both places.
router::Table commands()
{
    using R = router::Runs;
    using T = router::Type;
    // App Store marketing and suggestions.
    // clang-format off
    return {
        {"get_aso", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The copy is answered through its own to_json overload.
             auto copy = TRY(aso::get_aso(app, args::text(a, "projectId")));
             return to_json(copy);
         }},
        // The copy may also come as an array of the five texts in field order.
        {"set_aso", R::Thread, {{"projectId", T::Text}, {"aso", T::Record}}, [](app::App& app, const json& a) -> Result<json> {
             // The copy is parsed before set_aso is called. A bad shape fails with the command and
             // argument named, followed by the parser's message, and nothing is stored.
             auto copy = aso::aso_from_json(a.at("aso"));
             if (!copy)
                 return fail("invalid args `aso` for command `set_aso`: " + copy.error());
             TRY(aso::set_aso(app, args::text(a, "projectId"), *copy));
             // Setting answers JSON null rather than echoing the copy back.
             return nullptr;
         }},
        {"generate_aso", R::Thread, {{"projectId", T::Text}, {"concept", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The concept goes through as sent; any trimming is left to generate_aso.
             auto copy = TRY(aso::generate_aso(app, args::text(a, "projectId"), args::text(a, "concept")));
             return to_json(copy);
         }},
        {"keyword_research", R::Thread, {{"projectId", T::Text}, {"seed", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The research result is serialized through its to_json overload.
             auto result = TRY(aso::keyword_research(app, args::text(a, "projectId"), args::text(a, "seed")));
             return to_json(result);
         }},
        {"generate_icon", R::Thread, {{"projectId", T::Text}, {"prompt", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto image = TRY(app_icon::generate_icon(app, args::text(a, "projectId"), args::text(a, "prompt")));
             // Whatever generate_icon returns is wrapped as a single JSON value.
             return json(image);
         }},
        {"transcribe", R::Thread, {{"audio", T::Text}, {"mimeType", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // Transcription needs no project, so the App argument is unused.
             auto text = TRY(ai::transcribe(args::text(a, "audio"), args::text(a, "mimeType")));
             return json(text);
         }},
        {"get_brand", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto kit = TRY(brand::get_brand(app, args::text(a, "projectId")));
             // to_json is qualified with brand:: because the kit's overload lives in that
             // namespace.
             return brand::to_json(kit);
         }},
        {"set_brand", R::Thread, {{"projectId", T::Text}, {"brand", T::Object}}, [](app::App& app, const json& a) -> Result<json> {
             // As with set_aso, the kit is parsed first, so an invalid kit fails before set_brand
             // writes anything.
             auto kit = brand::kit_from_json(a.at("brand"));
             if (!kit)
                 return fail("invalid args `brand` for command `set_brand`: " + kit.error());
             TRY(brand::set_brand(app, args::text(a, "projectId"), *kit));
             return nullptr;
         }},
        {"generate_brand", R::Thread, {{"projectId", T::Text}, {"concept", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The generated kit is answered in the same shape get_brand uses.
             auto kit = TRY(brand::generate_brand(app, args::text(a, "projectId"), args::text(a, "concept")));
             return brand::to_json(kit);
         }},
        {"get_posts", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // A project without posts.json answers an empty array, because load_posts gives no
             // posts then.
             auto posts = TRY(brand::get_posts(app, args::text(a, "projectId")));
             return json_list(posts);
         }},
        {"generate_posts", R::Thread, {{"projectId", T::Text}, {"count", T::U32}}, [](app::App& app, const json& a) -> Result<json> {
             // The count is settled before any work starts.
             auto count = brand::clamp_count(args::u32(a, "count"));
             // The count has already been clamped, so 0 asks for one post and 12 asks for 8.
             auto posts = TRY(brand::generate_posts(app, args::text(a, "projectId"), count));
             // The posts are answered in the same shape posts.json stores.
             return json_list(posts);
         }},
        {"get_post_images", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto found = TRY(brand::get_post_images(app, args::text(a, "projectId")));
             // The share taken for the images' text goes to keep_until_sent; only the map becomes
             // the answer.
             answer_budget::keep_until_sent(std::move(found.share));
             // Starting from an empty object makes a folder with no images answer {} rather than
             // null.
             json images = json::object();
             // Texts are moved, not copied, since each can be a large base64 string.
             for (auto& [key, text] : found.images)
                 images[key] = std::move(text);
             return images;
         }},
        {"generate_post_image", R::Thread, {{"projectId", T::Text}, {"index", T::U32}, {"headline", T::Text}, {"screenshot", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             // The index is passed through unchecked against the stored posts, and names the file:
             // 0 writes 0.png.
             auto image = TRY(brand::generate_post_image(app, args::text(a, "projectId"), args::u32(a, "index"),
                                                         args::text(a, "headline"), args::text(a, "screenshot")));
             return json(image);
         }},
        // App Store market data: arguments are normalised before the request.
        {"app_search", R::Thread, {{"query", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // A blank query answers an empty list without any request, because run_search returns
             // early.
             auto apps = TRY(market::run_search(args::text(a, "query")));
             return json_list(apps);
         }},
        {"app_lookup", R::Thread, {{"id", T::U64}}, [](app::App&, const json& a) -> Result<json> {
             // An id that matches nothing answers null rather than failing.
             auto app = TRY(market::lookup(args::u64(a, "id")));
             return app ? market::to_json(*app) : json(nullptr);
         }},
        {"app_lookup_by_bundle", R::Thread, {{"bundleId", T::Text}, {"country", T::Text}},
         [](app::App&, const json& a) -> Result<json> {
             // storefront trims and lowercases the country and falls back to "us" when it is
             // blank.
             auto country = market::storefront(args::text(a, "country"));
             // A blank bundle id answers null without a request.
             auto app = TRY(market::lookup_by_bundle(args::text(a, "bundleId"), country));
             return app ? market::to_json(*app) : json(nullptr);
         }},
        {"app_reviews", R::Thread, {{"id", T::U64}, {"country", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // At most review_limit reviews come back, newest first as the feed sorts them.
             auto country = market::storefront(args::text(a, "country"));
             auto reviews = TRY(market::reviews(args::u64(a, "id"), country));
             return json_list(reviews);
         }},
        {"app_chart", R::Thread, {{"kind", T::Text}, {"country", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // chart_kind maps anything but exactly "top-paid" to "top-free".
             auto kind = market::chart_kind(args::text(a, "kind"));
             auto country = market::storefront(args::text(a, "country"));
             auto apps = TRY(market::chart(kind, country));
             return json_list(apps);
         }},
        {"market_movers", R::Thread, {{"country", T::Text}, {"kind", T::Text}},
         [](app::App&, const json& a) -> Result<json> {
             auto country = market::storefront(args::text(a, "country"));
             // The same normalising is done here, with the country passed before the kind, as
             // movers expects.
             auto kind = market::chart_kind(args::text(a, "kind"));
             auto movers = TRY(market::movers(country, kind));
             return json_list(movers);
         }},
        // The app icon, and the screenshots with their captions and export.
        {"set_app_icon", R::Thread, {{"projectId", T::Text}, {"data", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The icon data goes through as text; set_app_icon reads it.
             TRY(app_icon::set_app_icon(app, args::text(a, "projectId"), args::text(a, "data")));
             return nullptr;
         }},
        {"get_app_icon", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The icon is wrapped as a single JSON value.
             auto icon = TRY(app_icon::get_app_icon(app, args::text(a, "projectId")));
             return json(icon);
         }},
        {"list_shots", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto listed = TRY(screenshots::list_shots(app, args::text(a, "projectId")));
             // As in get_post_images, the share goes to keep_until_sent and only the shots are
             // answered.
             answer_budget::keep_until_sent(std::move(listed.share));
             return json_list(std::move(listed.shots));
         }},
        {"capture_screenshot", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // Capturing answers null; the new shot is seen through list_shots.
             TRY(screenshots::capture_screenshot(app, args::text(a, "projectId")));
             return nullptr;
         }},
        {"caption_shot", R::Thread, {{"projectId", T::Text}, {"name", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The caption for one named shot is answered as a JSON value.
             auto caption = TRY(screenshots::caption_shot(app, args::text(a, "projectId"), args::text(a, "name")));
             return json(caption);
         }},
        {"caption_all", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // All the captions are answered as a JSON list.
             auto captions = TRY(screenshots::caption_all(app, args::text(a, "projectId")));
             return json_list(captions);
         }},
        {"save_shots", R::Thread, {{"projectId", T::Text}, {"images", T::RecordList}}, [](app::App& app, const json& a) -> Result<json> {
             // Every element is read before any work starts.
             auto images = screenshots::framed_images_from_json(a.at("images"));
             // A bad list fails with the command named, before save_shots writes anything.
             if (!images)
                 return fail("invalid args `images` for command `save_shots`: " + images.error());
             auto folder = TRY(screenshots::save_shots(app, args::text(a, "projectId"), *images));
             // The folder save_shots returns is answered as a JSON value.
             return json(folder);
         }},
        {"save_caption", R::Lane, {{"projectId", T::Text}, {"name", T::Text}, {"caption", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // Runs as R::Lane, unlike the thread rows around it.
             TRY(screenshots::save_caption(app, args::text(a, "projectId"), args::text(a, "name"), args::text(a, "caption")));
             return nullptr;
         }},
        {"delete_screenshot", R::Lane, {{"projectId", T::Text}, {"name", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // Also runs as R::Lane; answers null once the shot is deleted.
             TRY(screenshots::delete_screenshot(app, args::text(a, "projectId"), args::text(a, "name")));
             return nullptr;
         }},
        {"suggest_next", R::Thread, {{"projectId", T::Text}, {"recent", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The recent text goes through unchanged to suggest_next.
             auto ideas = TRY(suggest::suggest_next(app, args::text(a, "projectId"), args::text(a, "recent")));
             return json(ideas);
         }},
    };
    // clang-format on
}

} // namespace marketing
