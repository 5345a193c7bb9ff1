#pragma once

#include "core/app.h"
#include "core/project.h"
#include "platform/json.h"
#include "platform/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A project's App Store settings: marketing version, build number and the
// usage descriptions of privacy-gated services, kept in
// {project}/distribution.json. Nothing is cached; each change reads, changes
// and writes the file whole under its file lock, so changes made at once all
// land. Every function may be called from any thread.
namespace distribution {

struct DistConfig {
    std::string version = "1.0";
    uint32_t build = 1;
    std::map<std::string, std::string> permissions; // Info.plist usage key -> text, byte order
};

// {"version", "build", "permissions"} in this order.
json to_json(const DistConfig& config);
// The stored bytes: two-space pretty JSON, no final line feed.
Result<std::string> to_text(const DistConfig& config);
// Strict: any key order and unknown keys are fine, missing keys take their
// defaults; a repeated key, a value of the wrong type or text that is not
// JSON makes the whole text unreadable.
std::optional<DistConfig> from_json_text(std::string_view text);
// The same over a value already parsed.
std::optional<DistConfig> from_json(const json& value);

// The defaults when the file does not exist; a file that exists and cannot
// be read or decoded is a failure naming it. Does not check that the project
// exists.
Result<DistConfig> load(const project::ProjectStore& store, std::string_view id);
// Replaces the file whole; does not create the project folder.
Result<void> save(const project::ProjectStore& store, std::string_view id, const DistConfig& config);
// Reads the file (the defaults when missing), lets `change` edit it and
// writes it back, all under the file's lock; a file that cannot be read is
// refused and left as it is.
Result<void> update(const project::ProjectStore& store, std::string_view id,
                    const std::function<void(DistConfig&)>& change);

// One to three dot-separated parts of ASCII digits.
bool valid_version(std::string_view version);
// The version trimmed, or the message refusing the pair. The version is
// checked before the build.
Result<std::string> check_version_and_build(std::string_view version, uint32_t build);

// Raises the build number by one (stopping at the largest 32-bit value) after
// an upload. A failed write is dropped: the upload itself succeeded.
void bump_build(const project::ProjectStore& store, std::string_view id);

// MARKETING_VERSION, CURRENT_PROJECT_VERSION and the encryption declaration.
std::vector<std::string> build_settings(const DistConfig& config);

// The commands.
Result<DistConfig> get(const app::App& app, std::string_view id);
// `version` must already be trimmed and checked.
Result<void> set(const app::App& app, std::string_view id, const std::string& version, uint32_t build);

} // namespace distribution

// Which privacy-gated system services a workspace's Swift code uses.
namespace permissions {

struct KnownPermission {
    std::string_view key; // the Info.plist usage key
    std::string_view label;
    std::string_view default_description;
    std::vector<std::string_view> markers; // any one in the source shows the service is used
};

// Thirteen records; their order is the order of every answer and of the
// archive's usage arguments.
extern const std::array<KnownPermission, 13> CATALOGUE;

// One detected permission as the page sees it.
struct PermissionInfo {
    std::string key;
    std::string label;
    std::string description;
};
// {"key", "label", "description"} in this order.
json to_json(const PermissionInfo& info);

// One usage description sent by the page.
struct PermissionItem {
    std::string key;
    std::string description;
};
// Both fields required and text; other fields are ignored.
Result<std::vector<PermissionItem>> items_from_json(const json& items);

// Calls `visit` with the text of every Swift source beneath `folder`
// (extension exactly "swift"), one file at a time. `.tallox-build` folders
// are skipped at any depth and no link is followed, to a file or a folder. A
// folder that cannot be listed is skipped; a source that cannot be read, is
// larger than a source file is or is not UTF-8 fails, naming it by its path
// beneath `folder`.
Result<void> each_swift(const std::filesystem::path& folder, const std::function<void(std::string_view)>& visit);

// The records whose markers occur in `text` (case-sensitive, comments count),
// in catalogue order.
std::vector<const KnownPermission*> detect(std::string_view text);

// The records the workspace's Swift sources use, in catalogue order; fails
// as each_swift does.
Result<std::vector<const KnownPermission*>> detect_sources(const std::filesystem::path& workspace);
Result<size_t> detected_count(const std::filesystem::path& workspace);

// The stored text when it is not blank (as stored), else the default.
std::string description_for(const distribution::DistConfig& config, const KnownPermission& permission);

// The commands.
Result<std::vector<PermissionInfo>> detect_for_project(const app::App& app, std::string_view id);
Result<void> set_permissions(const app::App& app, std::string_view id, const std::vector<PermissionItem>& items);

} // namespace permissions
