#pragma once

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Projects: one folder per project id under {data}/projects, holding the
// manifest `project.json` and the Xcode `workspace`. Nothing is cached; every
// call works on the disk, so any thread may call any function.
namespace project {

struct Project {
    std::string id;
    std::string name;
    std::string bundle_id;
    uint64_t created_at = 0; // Unix seconds
};

// The four keys in field order.
ojson to_json(const Project& p);
// Strict: all four keys, any order, `created_at` a non-negative integer.
Result<Project> from_json_text(const std::string& text);

// Refuses, with one fixed message, any id that is not a plain folder name of
// a-z, 0-9 and '-'. Every function here taking an id checks it before it
// touches the disk; other modules building paths from an id call it too.
Result<void> check_id(std::string_view id);

// Lower-case ASCII letters and digits; every other character separates.
std::string slugify(std::string_view name);

struct ProjectStore {
    std::filesystem::path root;

    // Every readable manifest, newest first; damaged ones are skipped.
    Result<std::vector<Project>> list() const;
    Result<Project> load(std::string_view id) const;
    // Recreates a project under its given id: folder, workspace (kept when it
    // exists) and manifest.
    Result<void> restore(const Project& p) const;
    Result<std::filesystem::path> project_dir(std::string_view id) const;
    Result<std::filesystem::path> workspace_path(std::string_view id) const;
};

// The store under the application data folder; the folder is not created here.
Result<ProjectStore> store(const app::App& app);

// Replaces {folder}/project.json; the folder must exist.
Result<void> write_manifest(const std::filesystem::path& folder, const Project& p);

// The page's project commands.
Result<std::vector<Project>> list_projects(const app::App& app);
// The id and `created_at` come from clocks::wall_now().
Result<Project> create_project(const app::App& app, const std::string& name);
Result<Project> rename_project(const app::App& app, std::string_view id, const std::string& name);
Result<void> delete_project(const app::App& app, std::string_view id);

// The last build's output and the app's console, cut to their last
// characters when long.
Result<std::string> read_build_log(const app::App& app, std::string_view id);
Result<std::string> read_console_log(const app::App& app, std::string_view id);
// Hands the log to the text editor (`open -t`).
Result<void> open_build_log(const app::App& app, std::string_view id);
Result<void> open_console_log(const app::App& app, std::string_view id);
// "build" empties the build log; any other value the two console logs.
Result<void> clear_log(const app::App& app, std::string_view id, std::string_view which);
// The last launch's screenshot in standard base64; none when there is none.
Result<std::optional<std::string>> project_thumbnail(const app::App& app, std::string_view id);

// A log text cut to its last `limit` characters behind the truncation note
// when it is longer than `limit` bytes.
std::string cut_log(const std::string& text, size_t limit);
inline constexpr size_t build_log_limit = 400'000;
// The workspace folder for everything a build writes, and the build's log in it.
inline constexpr std::string_view build_folder_name = ".tallox-build";
inline constexpr std::string_view build_log_name = "build.log";
inline constexpr size_t console_log_limit = 200'000;

} // namespace project

// The workspace template.
namespace ios {

// The template folder: the bundled resource, else the source tree's copy.
std::filesystem::path template_dir();

// Copies the template into `dest` unless something exists there. The copy
// goes to a temporary sibling first, so a failure never leaves half a workspace.
Result<void> scaffold_into(const std::filesystem::path& dest);

namespace workspace {
// Copies folders (following links to folders) and files (content and
// permissions); stops at the first error.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);
} // namespace workspace

} // namespace ios
