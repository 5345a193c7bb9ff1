#pragma once

// Code backups: one zip archive per user and project in the storage bucket
// `app-code`, object {user id}/{project id}.zip. The archive holds the
// workspace without build output, links, special files or the generated
// `TalloxApp/Env.swift` (which carries the environment values in the
// clear).

#include "cloud/request.h"
#include "core/app.h"
#include "platform/clocks.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cloud::code_backup {

// The workspace's entries as the archive names them ("workspace/...",
// folders with a trailing "/"), in walking order; what a backup leaves out is
// not among them.
std::vector<std::string> backup_entries(const std::filesystem::path& project_dir);

// Zips the project's workspace in a private folder and uploads it, replacing
// the earlier backup.
Result<void> backup(const app::App& app, const std::string& project_id);

// The largest backup a restore downloads; it streams to a file.
inline constexpr size_t max_download = size_t(4) << 30;

// The largest backup made: what a restore takes back, and within what the
// storage keeps of one object. A larger project is refused before it is
// zipped. The archive is sent from its file, never held in memory.
inline constexpr size_t max_backup = max_download;

enum class Restore {
    Restored,
    NoBackup, // the storage said it holds no such object
};

// Whether a failed download is the storage's own "not found": a 404 or 400
// carrying the JSON error body it sends for a missing object. Any other
// failure (no answer, a 500, a 401, a 429, a 404 page from something in
// front of the storage) is not "no backup": taking it as one would leave the
// template, which the automatic backup after a run then uploads over the
// user's code.
bool is_not_found(const Failure& failure);

// Unpacks the project's backup over its workspace: the archive is checked
// whole before anything is written, unpacked into a staging folder beside the
// workspace and then moved into place, files of the same path replaced. A
// 401 renews `auth` once and tries again. The failure says why, for the
// sync's answer; the caller undoes a failed restore. The download gets the
// time left until `by` on the clock (platform/clocks.h) when it starts: a
// storage that drips holds a sync no longer than the sync's own bound.
Result<Restore> restore_code(Auth& auth, const std::filesystem::path& project_dir, const std::string& project_id,
                             std::optional<clocks::TimePoint> by = std::nullopt);

// Removes the project's backup; the storage's "not found" is no failure.
Result<void> delete_remote(const Auth& auth, const std::string& project_id);

} // namespace cloud::code_backup
