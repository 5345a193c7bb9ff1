#pragma once

// The code view: the workspace's files as a tree, and reading and saving one
// text file. Files the system places for the agent are hidden; build output,
// version control and the system's private folders are left out. Nothing is
// held between calls; run as sync commands, one at a time.

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace codeview {

// Largest file shown, in bytes.
inline constexpr uintmax_t max_preview_bytes = 512 * 1024;

struct Node {
    std::string name;
    std::string path; // relative to the workspace, "/"-separated
    bool is_dir = false;
    std::vector<Node> children;
};
json to_json(const Node& node);

// {root}/{id}/workspace of the project store.
Result<std::filesystem::path> workspace(const app::App& app, std::string_view project_id);

// The tree of `folder`, whose path relative to the workspace is `relative`
// (empty for the workspace itself): folders first, then by lower-cased name.
// Links to folders are followed while they stay inside `folder`; a link out
// of it, into a private folder, or back to a folder on the current path is
// shown as a folder without children.
std::vector<Node> build_tree(const std::filesystem::path& folder, const std::string& relative);

// The workspace's tree; empty when the workspace does not exist.
Result<std::vector<Node>> list_code(const app::App& app, std::string_view project_id);
// The text of one existing file inside the workspace.
Result<std::string> read_code_file(const app::App& app, std::string_view project_id, const std::string& path);
// Replaces the content of one existing file inside the workspace.
Result<void> write_code_file(const app::App& app, std::string_view project_id, const std::string& path,
                             const std::string& content);

Result<json> list_code_command(app::App& app, const json& args);
Result<json> read_code_file_command(app::App& app, const json& args);
Result<json> write_code_file_command(app::App& app, const json& args);

} // namespace codeview
