#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace resources {

// The path of a bundled resource ("templates/ios-app"): the folder
// `Resources` beside the executable's folder. Nothing in the environment
// changes it, so what a project is made from is what was shipped.
std::filesystem::path bundled(std::string_view relative);

// Test programs only: puts the resources folder elsewhere (none: back to the
// one beside the executable). Not thread-safe; set it before the calls.
void set_root_for_tests(std::optional<std::filesystem::path> root);

} // namespace resources
