#pragma once

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

// The app's icon as the user sets it: generated or uploaded images stored
// as the workspace's icon set, squared and resampled to 1024 × 1024 by
// `sips`, and read back for display. Any thread may call these.
namespace app_icon {

// The prompt asking for an icon for `app_name` (as stored), with the trimmed
// `style` appended as a style direction when it is not blank.
std::string icon_prompt(std::string_view app_name, std::string_view style);

// The image bytes of a generation's answer: its `image` text, trimmed and
// decoded; a missing, non-text or empty image is refused.
Result<std::string> generated_image(const json& answer);

// Stores `image` as the icon set beneath `workspace`: the picture is
// measured, cropped to a square and resampled to 1024 × 1024 by `sips` in a
// private folder (a missing or failing `sips` leaves it as it came), then
// AppIcon.png and Contents.json are each renamed into place. The icon set is
// reached without following any link; a link at either file is replaced,
// never written through. Blocks while `sips` runs.
Result<void> save_icon(const std::filesystem::path& workspace, std::string_view image);

// Has the AI service draw an icon for the project in the given style and
// stores it; answers the image text exactly as the service sent it. An
// answer without a usable image leaves the stored icon as it was. Blocks for
// one AI request.
Result<std::string> generate_icon(const app::App& app, std::string_view project_id, std::string_view style);

// `data` is the image in standard base64 (white space around it allowed);
// it is decoded before anything is touched, and an empty image is refused.
Result<void> set_app_icon(const app::App& app, std::string_view project_id, std::string_view data);

// AppIcon.png in base64, or "" when nothing (or a link) stands at its name;
// a failure naming it when it is there but cannot be read (not a regular
// file, larger than an image).
Result<std::string> get_app_icon(const app::App& app, std::string_view project_id);

} // namespace app_icon
