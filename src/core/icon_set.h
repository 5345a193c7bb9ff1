#pragma once

#include <filesystem>
#include <string_view>

// Where a workspace keeps its app icon, and the icon set's description. The
// placeholder drawn before a build and an icon generated or uploaded later
// share both, so they always agree.
namespace icon_set {

// The icon set beneath the workspace, and the icon's file name in it.
inline constexpr std::string_view relative = "TalloxApp/Assets.xcassets/AppIcon.appiconset";
inline constexpr std::string_view icon_file = "AppIcon.png";
inline constexpr std::string_view contents_file = "Contents.json";

// The icon set's Contents.json, byte for byte.
extern const std::string_view contents_json;

// {workspace}/TalloxApp/Assets.xcassets/AppIcon.appiconset
std::filesystem::path dir(const std::filesystem::path& workspace);

} // namespace icon_set
