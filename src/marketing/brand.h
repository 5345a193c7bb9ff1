#pragma once

#include "core/app.h"
#include "core/project.h"
#include "platform/json.h"
#include "platform/result.h"

#include <string>
#include <string_view>
#include <vector>

// A project's brand kit: written by the AI service from the app's name and
// concept, kept as brand.json (compact, in field order) in the project's
// folder. Nothing is kept in memory; any thread may call these.
namespace brand {

struct BrandKit {
    std::vector<std::string> palette;
    std::string headingFont;
    std::string bodyFont;
    std::string voice;
    std::string tagline;
    std::string handle;
    std::string profileName;
    std::string bio;

    bool operator==(const BrandKit&) const = default;
};

// The eight keys in field order.
json to_json(const BrandKit& kit);
// Strict: all eight keys with their types; other keys are ignored.
Result<BrandKit> kit_from_json(const json& value);

// The kit in brand.json, or the empty kit when the file does not exist. A
// file that exists and does not read whole (a repeated key counts as
// unreadable) is a failure naming it.
Result<BrandKit> load_brand(const project::ProjectStore& store, std::string_view project_id);
// Replaces brand.json by rename; the project's folder must exist.
Result<void> save_brand(const project::ProjectStore& store, std::string_view project_id, const BrandKit& kit);

// The prompt for a kit for `app_name` (as stored); a blank concept adds no
// app sentence.
std::string brand_prompt(std::string_view app_name, std::string_view app_concept);

// The kit an answer text holds: one JSON object, read field by field, every
// text trimmed, the handle without its leading at signs, without spaces and
// in lower case. Anything else gives the empty kit.
BrandKit parse_brand(std::string_view text);

// Whether a kit holds anything but empty texts.
bool usable(const BrandKit& kit);

// The commands. A concept that is blank falls back to the stored App Store
// description. An answer with no usable kit fails and leaves brand.json as
// it was.
Result<BrandKit> generate_brand(const app::App& app, std::string_view project_id, std::string_view app_concept);
Result<BrandKit> get_brand(const app::App& app, std::string_view project_id);
Result<void> set_brand(const app::App& app, std::string_view project_id, const BrandKit& kit);

} // namespace brand
