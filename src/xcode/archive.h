#pragma once

#include "core/app.h"
#include "core/proc.h"
#include "core/progress.h"
#include "core/project.h"
#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Takes a project to App Store Connect: a release archive signed with the
// user's team, then either a signed .ipa (`ship`) or an upload for TestFlight
// (`upload`). Everything written lies in {project}/dist, outside the
// workspace. No state is kept between runs. Each function blocks for as long
// as its xcodebuild runs (up to the timing's budget, twice for a command), so
// call them off the main thread.
namespace archive {

struct ShipResult {
    std::string ipa_path;
};

// {"ipa_path"}
json to_json(const ShipResult& result);

enum class Destination { Export, Upload };

// The export options file, byte for byte. The team id is XML-escaped, so no
// stored value can change the document's structure.
std::string options_plist(std::string_view team_id, Destination destination);

// Makes sure the icon exists, then archives the workspace to
// {project}/dist/TalloxApp.xcarchive and answers that path.
Result<std::filesystem::path> run_archive(const std::string& team_id, const project::ProjectStore& store,
                                          std::string_view id, const project::Project& project,
                                          const progress::SharedReporter& reporter,
                                          const proc::StreamTiming& timing = {});

// The eight arguments of an export or upload run.
std::vector<std::string> export_args(const std::filesystem::path& archive_path, const std::filesystem::path& export_dir,
                                     const std::filesystem::path& options_path);

// One streamed xcodebuild run, registered for Stop under the reporter's key.
// A failure quotes the last non-blank line of its standard error.
Result<void> run_xcodebuild(const std::vector<std::string>& args, const progress::SharedReporter& reporter,
                            const proc::StreamTiming& timing = {});

// The folder's first own entry with the extension "ipa", in listing order.
std::optional<std::filesystem::path> find_ipa(const std::filesystem::path& folder);

// The commands.
Result<ShipResult> run_ship(app::App& app, std::string_view id, const proc::StreamTiming& timing = {});
// Raises the build number only when the upload succeeded.
Result<std::string> run_upload(app::App& app, std::string_view id, const proc::StreamTiming& timing = {});

} // namespace archive
