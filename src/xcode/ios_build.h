#pragma once

#include "platform/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One debug build of a workspace and the reading of its output. Pure: no
// process, no file.
namespace ios::build {

// A simulator build is unsigned and puts its products straight into
// `build_dir`; a device build is signed with `team` and uses `build_dir` as
// its derived-data folder. Which one a record is follows from `team` alone.
struct BuildConfig {
    std::filesystem::path project; // the TalloxApp.xcodeproj of the workspace
    std::string scheme;
    std::string configuration;
    std::string sdk;
    std::string arch; // passed to xcodebuild for the simulator only
    std::filesystem::path build_dir;
    std::string bundle_id;
    std::string display_name;
    std::optional<std::string> team;

    static BuildConfig simulator_debug(std::filesystem::path project, std::string scheme,
                                       std::filesystem::path build_dir, std::string bundle_id,
                                       std::string display_name);
    static BuildConfig device_debug(std::filesystem::path project, std::string scheme, std::filesystem::path build_dir,
                                    std::string bundle_id, std::string display_name, std::string team);
};

// The arguments after the program name `xcodebuild`: 16 for the simulator,
// 21 for a device.
std::vector<std::string> xcodebuild_args(const BuildConfig& config);

// Where the built .app bundle lands.
std::filesystem::path product_app_path(const BuildConfig& config);

// A path as argument text: invalid UTF-8 becomes the replacement character.
std::string path_text(const std::filesystem::path& path);

enum class BuildOutcome { Succeeded, Failed };

struct BuildReport {
    BuildOutcome outcome = BuildOutcome::Failed;
    std::vector<std::string> errors; // trimmed, in output order, duplicates kept
};

// {"outcome": "succeeded"|"failed", "errors": [...]}
json to_json(const BuildReport& report);

// Reads one xcodebuild run's whole output. The outcome rests on the success
// marker alone, and only as a whole line: an echoed source line holding it
// cannot turn a failed build into a success. Error lines are valid UTF-8
// (invalid bytes replaced). Never fails.
BuildReport parse_build_output(std::string_view output);

} // namespace ios::build
