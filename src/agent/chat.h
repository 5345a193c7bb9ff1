#pragma once

// The chat the page shows for a project, kept as one JSON value in
// {root}/{id}/chat.json. The backend stores it without looking inside; cloud
// sync uploads and restores the same file. A write holds the file's lock,
// which anything that reads, changes and writes the chat takes as well.

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace chat {

// The stored value; an empty array when the file does not exist. A file that
// exists and cannot be read or parsed is a failure naming it, never an empty
// chat that a save would then write over it.
Result<json> load_chat(const app::App& app, std::string_view project_id);
// The same, but none when the file does not exist: sync sends no chat for a
// project that has none here, so an empty one never replaces the cloud's.
Result<std::optional<json>> find_chat(const app::App& app, std::string_view project_id);

// Replaces the stored value whole: compact, object keys in ascending order.
Result<void> save_chat(const app::App& app, std::string_view project_id, const json& messages);
// The same, into the project folder `project_dir` (one still being
// assembled, say), which must exist.
Result<void> save_chat_in(const std::filesystem::path& project_dir, json messages);

Result<json> load_chat_command(app::App& app, const json& args);
Result<json> save_chat_command(app::App& app, const json& args);

} // namespace chat
