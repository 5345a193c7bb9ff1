#pragma once

#include "core/icon_set.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

// The placeholder app icon every workspace gets before it is built or
// archived. An icon already in place (generated or uploaded) is never touched.
namespace icon {

using icon_set::contents_json;

// {workspace}/TalloxApp/Assets.xcassets/AppIcon.appiconset
inline std::filesystem::path icon_set_dir(const std::filesystem::path& workspace)
{
    return icon_set::dir(workspace);
}

// The drawing script: the bundled resource, else the source tree's copy.
std::filesystem::path script_path();

// When the icon set holds no AppIcon.png: runs `swift SCRIPT NAME PNG` with
// PNG in a private temporary folder and, when it exits 0, places the drawn
// AppIcon.png and Contents.json in the icon set. The set is reached beneath
// the workspace without following any link. Blocks until the script ends.
Result<void> ensure_icon(const std::filesystem::path& workspace, const std::string& app_name);

} // namespace icon
