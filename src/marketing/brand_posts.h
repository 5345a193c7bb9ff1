#pragma once

#include "core/app.h"
#include "core/project.h"
#include "marketing/brand.h"
#include "platform/answer_budget.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A project's launch posts, kept as posts.json (a compact array in field
// order) in the project's folder, and their images, kept as INDEX.png in its
// post-images folder. Nothing is kept in memory; any thread may call these.
namespace brand {

// One post, named as the page names it.
struct LaunchPost {
    std::string headline;
    std::string caption;

    bool operator==(const LaunchPost&) const = default;
};

json to_json(const LaunchPost& post);

// The posts in posts.json, or none when the file does not exist. A file that
// exists and any element of which does not read whole is a failure naming
// it.
Result<std::vector<LaunchPost>> load_posts(const project::ProjectStore& store, std::string_view project_id);
// Replaces posts.json by rename; the project's folder must exist.
Result<void> save_posts(const project::ProjectStore& store, std::string_view project_id,
                        const std::vector<LaunchPost>& posts);

// The prompt for `count` posts of `app_name` (as stored), with the concept,
// the kit's voice and its tagline each as a sentence when not blank.
std::string posts_prompt(std::string_view app_name, const BrandKit& kit, std::string_view app_concept, uint32_t count);

// The posts an answer text holds: one JSON array whose object elements with
// a non-blank headline or caption become posts, both trimmed. Anything else
// gives none.
std::vector<LaunchPost> parse_posts(std::string_view text);

// 0 asks for one post, more than 8 for 8.
uint32_t clamp_count(uint32_t count);

// The image prompt for a post, and the reference image the screenshot
// argument gives: none when it is blank, else what follows its first
// "base64," (the whole trimmed text when it has none).
struct ImageRequest {
    std::string prompt;
    std::optional<std::string> reference;
};
ImageRequest image_request(std::string_view app_name, std::string_view headline, std::string_view screenshot);

// The commands. `count` is already clamped. An answer without usable posts
// fails and leaves posts.json as it was.
Result<std::vector<LaunchPost>> generate_posts(const app::App& app, std::string_view project_id, uint32_t count);
Result<std::vector<LaunchPost>> get_posts(const app::App& app, std::string_view project_id);
// Answers the image text as the service sent it, once its bytes are stored
// as INDEX.png; an image that is missing, empty or not base64, or that
// could not be stored, fails with its own message.
Result<std::string> generate_post_image(const app::App& app, std::string_view project_id, uint32_t index,
                                        std::string_view headline, std::string_view screenshot);
// Every regular file of the post-images folder in base64, by file name
// without its last extension; links and other entries are left out. Files
// are read within an image's size, and together carry at most
// answer_budget::gathered_limit bytes: a larger file, and those beyond the
// total, are answered as the empty text. The share of the answers' budget
// their text holds comes with them, taken before any is read.
struct PostImages {
    std::map<std::string, std::string> images;
    answer_budget::Share share;
};
Result<PostImages> get_post_images(const app::App& app, std::string_view project_id);

} // namespace brand
