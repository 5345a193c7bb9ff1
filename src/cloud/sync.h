#pragma once

// Cloud sync: pulls the projects this machine lacks (with chat, environment
// values and code) and the settings when the local ones are empty, then
// pushes every project that was here before it (with its chat and its
// environment values when it has its own) and the settings. What it restored
// it does not push back: the cloud may have changed since it was read; nor
// what was deleted, here or from the cloud, while it ran.
// The projects table is read in pages up to an empty one, so every answer
// stays within the reader's bounds however many projects an account holds
// and however few rows a server gives per answer; a page that brings back
// keys already read fails the sync. A project's chat and values are read
// only when it is restored, one project at a time, and dropped once it is;
// the push reads one project's rows at a time and sends them in batches.
// So a sync holds a few projects' worth at a time, whatever the account's
// size. A chat or set of values that cannot be read from the cloud keeps
// its project there for a later sync, and the answer names it; the user's
// own projects are pushed all the same. One sync runs at a time per data
// folder, whichever process runs it: a second waits, at most as long as a
// sync may take, then answers that another sync is running.
// A restored project appears only whole (staged, then one rename); a folder
// that was at its name before is never overwritten or removed. Only the
// storage's "not found" means a project has no code backup; any other
// failure to fetch or unpack it leaves the project unrestored, so the next
// sync tries again. What the pull could not store here, and what cannot be
// read here (a damaged chat, key list or settings file, a keychain value that
// cannot be read), is not pushed over the cloud's copy. The sync then does
// all the rest and answers a message naming each thing left out and why.
// A keychain that does not answer within its limit is asked nothing more
// by that sync, which ends with a failure naming it. A sync has a time
// bound that counts the request in flight and is looked at before each
// project it restores or pushes; past it the sync ends saying so. What a
// sync let go of goes back to the system when it ends.

#include "cloud/request.h"
#include "core/app.h"
#include "platform/clocks.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cloud::sync {

struct SyncSummary {
    uint64_t restored = 0; // projects recreated here by this sync
    uint64_t pushed = 0;   // local projects whose rows were pushed
};
json to_json(const SyncSummary& summary);

// How the cloud is read and written: rows per page of the projects table,
// each answer's size bound, the rows sent per request, and the bounds of a
// whole sync, so that one against a table that never ends (or a server that
// answers slowly for ever) ends too, naming what it was doing, and the next
// one can run. None of them bounds what an account holds in all: the rows
// leave room for accounts of many thousand projects, and every chat and set
// of values is read in an answer of its own.
struct Paging {
    size_t rows = 500; // projects per page
    size_t max_answer = size_t(32) << 20;
    size_t push_bytes = size_t(1) << 20; // rows' text sent in one request, about
    size_t max_rows = 100'000;           // project rows a sync reads
    clocks::Duration time_limit = std::chrono::minutes(30);
};
// Tests read in smaller pages and answers; none restores the defaults.
void set_paging_for_tests(std::optional<Paging> paging);
// Tests: called when a cloud deletion finds a sync sending the project's
// rows, before it waits for them. None: no call.
void set_sync_wait_hook_for_tests(std::function<void()> hook);

// DELETE {table}?{column}=eq.{value}&user_id=eq.{user}; a status of 400 or
// above, or no answer, is the failure's message.
Result<void> rest_delete(const Auth& auth, const std::string& table, const std::string& column,
                         const std::string& value);
// The member's text when it is a string, else empty.
std::string field(const json& object, const std::string& key);

Result<SyncSummary> run_sync(const app::App& app);

// Removes the project's cloud rows, then its code backup; does nothing when
// signed out. Stops at the first that fails and answers what stayed. A sync
// running meanwhile, in any process, neither restores nor pushes the project
// from the moment the deletion begins (or from a deletion here,
// project::deletion_pending) until it ends. The deletion never waits for that
// sync, only for rows of the project it is sending already, and for those
// about one web request's limit: past it the deletion answers that a sync is
// running, having deleted nothing.
Result<void> delete_cloud_project(const app::App& app, const std::string& project_id);

} // namespace cloud::sync
