/*
 * Keeps a project's launch posts and their images on disk, and builds the AI prompts that produce
 * them. generate_posts reads the project's manifest, brand kit and App Store copy, builds a prompt
 * with posts_prompt, sends it to the proxy and turns the answer into posts with parse_posts. Only
 * after that does save_posts replace posts.json; get_posts reads the file back through load_posts.
 * generate_post_image builds its prompt and reference with image_request, decodes the base64 the
 * service returns and writes it as INDEX.png in the images folder. get_post_images lists that
 * folder, picks which images fit in one answer's byte budget, takes that share, and only then
 * reads and encodes them.
 */
#include "marketing/brand_posts.h"

#include "marketing/ai.h"
#include "marketing/aso.h"
#include "marketing/brand_texts.h"
#include "marketing/marketing_texts.h"
#include "platform/answer_budget.h"
#include "platform/base64.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/stored_json.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace brand {

namespace {

// Joined onto the project's folder by both load_posts and save_posts, so the two always meet at
// the same file.
constexpr std::string_view posts_file = "posts.json";
// Both the writer (generate_post_image) and the reader (get_post_images) open the images folder
// under the project folder by this name.
constexpr std::string_view images_folder = "post-images";
// Upper bound of clamp_count: a request for 20 posts becomes 8.
constexpr uint32_t most_posts = 8;

// " {lead}{text}." with the text as given, untrimmed; "" only when it is
// empty.
std::string sentence_as_given(std::string_view lead, std::string_view text)
{
    // Example: lead " Brand voice: " and text "Calm" give " Brand voice: Calm.". Only the concept
    // is trimmed by posts_prompt; the voice and tagline arrive as the kit stores them.
    return text.empty() ? std::string() : std::string(lead) + std::string(text) + ".";
}

} // namespace

json to_json(const LaunchPost& post)
{
    // Uses the same two keys that load_posts and parse_posts read back.
    return json{{"headline", post.headline}, {"caption", post.caption}};
}

Result<std::vector<LaunchPost>> load_posts(const project::ProjectStore& store, std::string_view project_id)
{
    auto dir = TRY(store.project_dir(project_id));
    const auto path = dir / posts_file;
    // An absent value gives an empty list rather than a failure; a read error still fails through
    // TRY.
    auto value = TRY(stored_json::read(path));
    std::vector<LaunchPost> posts;
    if (!value)
        return posts;
    if (!value->is_array())
        return fail(stored_json::unreadable(path, texts::posts_not_a_list));
    // One bad element fails the whole file; extra keys are ignored.
    // [{"headline":"Hi","caption":"Yo","x":1}] reads, while [{"headline":"Hi"}] fails.
    for (const auto& element : *value) {
        // find is only called on objects; a non-object takes the end() sentinel, so the combined
        // test below rejects it.
        auto headline = element.is_object() ? element.find("headline") : element.end();
        auto caption = element.is_object() ? element.find("caption") : element.end();
        if (!element.is_object() || headline == element.end() || !headline->is_string() || caption == element.end()
            || !caption->is_string())
            return fail(stored_json::unreadable(path, texts::posts_not_a_list));
        // Stored strings are taken as they are, with no trimming, unlike parse_posts.
        posts.push_back({headline->get<std::string>(), caption->get<std::string>()});
    }
    return posts;
}

Result<void> save_posts(const project::ProjectStore& store, std::string_view project_id,
                        const std::vector<LaunchPost>& posts)
{
    auto dir = TRY(store.project_dir(project_id));
    // The whole list is written each time, so posts not passed in are gone from the file
    // afterwards.
    return fs::write_json(dir / posts_file, json_list(posts), fs::JsonStyle::Compact);
}

std::string posts_prompt(std::string_view app_name, const BrandKit& kit, std::string_view app_concept, uint32_t count)
{
    // The count's text appears twice, in the opening and again in the request.
    const auto n = std::to_string(count);
    // Trace: count 3, app "Foo", blank concept, voice "Calm", empty tagline give "You are a social
    // media manager. Write 3 launch posts for an iOS app called \"Foo\". Brand voice: Calm. Return
    // ONLY a JSON array of exactly 3 objects…".
    return std::string(texts::posts_prompt_head) + n + std::string(texts::posts_prompt_middle) + std::string(app_name)
        + "\"." + sentence_as_given(texts::app_sentence_lead, text_util::trim(app_concept))
        + sentence_as_given(texts::voice_sentence_lead, kit.voice)
        + sentence_as_given(texts::tagline_sentence_lead, kit.tagline) + std::string(texts::posts_request_head) + n
        + std::string(texts::posts_request_tail);
}

std::vector<LaunchPost> parse_posts(std::string_view text)
{
    // Anything answer_value yields that is not an array gives no posts rather than a failure.
    auto value = ai::answer_value(text);
    std::vector<LaunchPost> posts;
    if (!value.is_array())
        return posts;
    for (const auto& element : value) {
        // Unlike load_posts, bad elements are skipped, not fatal.
        if (!element.is_object())
            continue;
        LaunchPost post{std::string(text_util::trim(member_text(element, "headline"))),
                        std::string(text_util::trim(member_text(element, "caption")))};
        // A post with only one field is kept: {"headline":"  ","caption":"Hi"} becomes ("", "Hi").
        // One with both blank is dropped.
        if (!post.headline.empty() || !post.caption.empty())
            posts.push_back(std::move(post));
    }
    return posts;
}

uint32_t clamp_count(uint32_t count)
{
    // Examples: 0 → 1, 5 → 5, 9 → 8.
    return std::clamp(count, uint32_t(1), most_posts);
}

ImageRequest image_request(std::string_view app_name, std::string_view headline, std::string_view screenshot)
{
    ImageRequest request;
    // Trimmed first, so a whitespace-only screenshot counts as none.
    auto shot = text_util::trim(screenshot);
    if (!shot.empty()) {
        // A data address such as "data:image/png;base64,XYZ" becomes "XYZ"; only the first marker
        // counts.
        auto marker = shot.find(texts::base64_marker);
        request.reference =
            std::string(marker == std::string_view::npos ? shot : shot.substr(marker + texts::base64_marker.size()));
    }
    // The scene sentence follows whether a reference is sent, so the prompt mentions a screenshot
    // only when one goes with it.
    request.prompt = std::string(texts::image_prompt_head) + std::string(app_name)
        + std::string(texts::image_prompt_middle) + std::string(headline) + std::string(texts::image_prompt_scene_lead)
        + std::string(request.reference ? texts::scene_with_screenshot : texts::scene_without_screenshot)
        + std::string(texts::image_prompt_tail);
    return request;
}

Result<std::vector<LaunchPost>> generate_posts(const app::App& app, std::string_view project_id, uint32_t count)
{
    auto store = TRY(project::store(app));
    auto manifest = TRY(store.load(project_id));
    auto kit = TRY(load_brand(store, project_id));
    auto copy = TRY(aso::load_aso(store, project_id));
    // The stored App Store description serves as the app concept. A failure loading the manifest,
    // kit or copy stops before any AI call.
    auto prompt = posts_prompt(manifest.name, kit, copy.description, count);
    auto answer = TRY(ai::call_proxy("aso", prompt));
    // The posts come from the answer's "text" member.
    auto posts = parse_posts(member_text(answer, "text"));
    // Failing here, before save_posts, leaves posts.json untouched.
    if (posts.empty())
        return fail(std::string(texts::no_posts));
    // If saving fails, the generated posts are not answered either.
    TRY(save_posts(store, project_id, posts));
    return posts;
}

Result<std::vector<LaunchPost>> get_posts(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    // The id is checked before load_posts runs, so a bad id fails with check_id's error.
    TRY(project::check_id(project_id));
    return load_posts(store, project_id);
}

Result<std::string> generate_post_image(const app::App& app, std::string_view project_id, uint32_t index,
                                        std::string_view headline, std::string_view screenshot)
{
    namespace shared = marketing::texts;
    auto store = TRY(project::store(app));
    auto manifest = TRY(store.load(project_id));
    // The headline goes into the prompt as sent, untrimmed.
    auto request = image_request(manifest.name, headline, screenshot);
    auto answer = TRY(ai::call_proxy_image(request.prompt, request.reference));
    // The answer must be an object whose "image" is a string; anything else fails with
    // no_image_returned.
    auto image = answer.is_object() ? answer.find("image") : answer.end();
    if (image == answer.end() || !image->is_string())
        return fail(std::string(shared::no_image_returned));
    const auto& text = image->get_ref<const std::string&>();
    // A decoding failure's message is appended to the shared cant_read_generated_image prefix.
    auto bytes = base64::decode_described(text);
    if (!bytes)
        return fail(std::string(shared::cant_read_generated_image) + bytes.error().message);
    // Empty bytes are rejected before anything is written, so no zero-length file is left.
    if (bytes->empty())
        return fail(std::string(shared::cant_read_generated_image) + std::string(shared::image_is_empty));

    // The project's folder exists (its manifest was read); only the images'
    // folder is made, and nothing is written through a link.
    auto stored = [&]() -> Result<void> {
        auto path = TRY(store.project_dir(project_id));
        auto project_dir = TRY(beneath::open_root(path));
        auto folder = TRY(beneath::make_dirs(project_dir, images_folder));
        // The index becomes the file name: index 3 writes "3.png", and generating again for the
        // same index replaces it.
        return beneath::write_atomic(folder, std::to_string(index) + ".png", *bytes);
    }();
    if (!stored)
        return fail(std::string(texts::cant_save_post_image) + stored.error());
    // The answer is the service's own text, not re-encoded from the stored bytes.
    return text;
}

Result<PostImages> get_post_images(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    auto dir = TRY(store.project_dir(project_id));
    PostImages answer;
    // A project folder, images folder or listing that cannot be opened answers no images and a
    // default share, not a failure.
    auto root = beneath::open_root(dir);
    if (!root)
        return answer;
    auto folder = beneath::open_dir(*root, images_folder);
    if (!folder)
        return answer;
    auto entries = beneath::list(*folder, ".");
    if (!entries)
        return answer;
    // The file each key stands for: of two with one stem, the later listed.
    std::map<std::string, std::string> files;
    for (auto& entry : *entries) {
        // A write in progress is a hidden file of our own naming.
        if (entry.type != beneath::Entry::Type::File || !utf8::valid(entry.name) || fs::is_temporary_name(entry.name))
            continue;
        // The key is the name minus its last extension: "3.png" gives "3", and "a.tar.gz" gives
        // "a.tar".
        files[std::filesystem::path(entry.name).stem().string()] = std::move(entry.name);
    }
    // Read as the workspace's pictures are, within an image's size; in the
    // keys' order, each that still fits in what one answer carries. The
    // rest are left out, answered as empty texts.
    struct Found {
        std::string key, name;
        // Size at the first open; the second read is limited to it.
        size_t bytes = 0;
        bool carried = false;
    };
    std::vector<Found> found;
    // carried_bytes sums raw sizes against gathered_limit; text_bytes sums their base64 sizes,
    // which is what the share must cover.
    size_t carried_bytes = 0, text_bytes = 0;
    // The map iterates keys in sorted order, which decides which images fit first.
    for (auto& [key, name] : files) {
        auto opened = beneath::open_small(*folder, name, beneath::image_limit);
        // A file over image_limit is still answered, as empty text. Any other open failure, or an
        // open that yields nothing, leaves the file out entirely.
        bool too_large = !opened && opened.error().code == EFBIG;
        if (!too_large && (!opened || !*opened))
            continue;
        Found image{key, std::move(name)};
        if (!too_large) {
            image.bytes = (*opened)->size;
            // Written as a subtraction so the sum cannot overflow, since carried_bytes never
            // exceeds the limit. With a limit of 100 and 90 carried, a 20-byte image is skipped,
            // but a later 10-byte one still fits.
            image.carried = image.bytes <= answer_budget::gathered_limit - carried_bytes;
        }
        if (image.carried) {
            carried_bytes += image.bytes;
            text_bytes += base64::encoded_size(image.bytes);
        }
        found.push_back(std::move(image));
    }
    // The share is taken once for all the text before any file is read; if it cannot be taken, the
    // whole command fails.
    answer.share = TRY(answer_budget::answers().take(text_bytes));
    for (const auto& image : found) {
        std::string text;
        if (image.carried) {
            // No larger than it was found: one that grew since is left out.
            auto opened = beneath::open_small(*folder, image.name, image.bytes);
            if (opened && *opened) {
                // A failed encoding clears the partial text, so no half image is answered.
                if (!beneath::append_base64(**opened, text))
                    text.clear();
            }
        }
        // Every found key gets an entry, empty when it was not carried or could not be read again.
        answer.images[image.key] = std::move(text);
    }
    return answer;
}

} // namespace brand
