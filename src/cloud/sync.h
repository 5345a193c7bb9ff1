#pragma once

// Cloud sync: pulls the projects this machine lacks (with chat, environment
// values and code) and the settings when the local ones are empty, then
// pushes every project that was here before it (with its chat when it has
// one, and its environment values) and the settings. What it restored it
// does not push back: the cloud may have changed since it was read.
// Each table is read in pages up to an empty one, so every answer stays
// within the reader's bounds however much an account holds and however few
// rows a server gives per answer; a page that brings back keys already read
// fails the sync. Each table is pushed in one request. A
// chat too large to read even alone keeps its project in the cloud for a
// later sync, and the answer names it. One sync runs at a time per process.
// A restored project appears only whole (staged, then one rename); a folder
// that was at its name before is never overwritten or removed. Only the
// storage's "not found" means a project has no code backup; any other
// failure to fetch or unpack it leaves the project unrestored, so the next
// sync tries again. What the pull could not store here, and what cannot be
// read here (a damaged chat, key list or settings file, a keychain value that
// cannot be read), is not pushed over the cloud's copy. The sync then does
// all the rest and answers a message naming each thing left out and why.

#include "cloud/request.h"
#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloud::sync {

struct SyncSummary {
    uint64_t restored = 0; // projects recreated here by this sync
    uint64_t pushed = 0;   // local projects whose rows were pushed
};
json to_json(const SyncSummary& summary);

// How the tables are read: rows per answer and each answer's size bound.
struct Paging {
    size_t rows = 500;    // projects and environment values
    size_t chat_rows = 8; // chats: one alone may be large
    size_t max_answer = size_t(32) << 20;
};
// Tests read in smaller pages and answers; none restores the defaults.
void set_paging_for_tests(std::optional<Paging> paging);

// GET {table}?select=*: the user's rows (the answer must be an array), in
// one answer. A 401 renews `auth` once and tries again (send_renewing).
Result<std::vector<json>> rest_select(Auth& auth, const std::string& table);
// POST {table} with merge-duplicates: `body` replaces rows of the same key.
// A 401 renews `auth` once and tries again.
Result<void> rest_upsert(Auth& auth, const std::string& table, const json& body);
// DELETE {table}?{column}=eq.{value}&user_id=eq.{user}; a status of 400 or
// above, or no answer, is the failure's message.
Result<void> rest_delete(const Auth& auth, const std::string& table, const std::string& column,
                         const std::string& value);
// The member's text when it is a string, else empty.
std::string field(const json& object, const std::string& key);

Result<SyncSummary> run_sync(const app::App& app);

// Removes the project's cloud rows, then its code backup; does nothing when
// signed out. Stops at the first that fails and answers what stayed.
Result<void> delete_cloud_project(const app::App& app, const std::string& project_id);

} // namespace cloud::sync
