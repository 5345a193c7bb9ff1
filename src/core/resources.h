#pragma once

#include <filesystem>
#include <string_view>

namespace resources {

// The path of a bundled resource ("templates/ios-app"): the folder
// `Resources` beside the executable's folder. TALLOX_RESOURCES overrides the
// folder for tests that run from elsewhere.
std::filesystem::path bundled(std::string_view relative);

} // namespace resources
