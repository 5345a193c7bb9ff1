#include "agent/env.h"

#include "agent/agent_texts.h"
#include "core/project.h"
#include "core/router.h"
#include "platform/beneath.h"
#include "platform/clocks.h"
#include "platform/escape.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/keychain.h"
#include "platform/stored_json.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace env {

namespace {

constexpr const char* keys_file = "env.json";
// The change under way on the project's values (see Pending below).
constexpr const char* pending_file = ".env-change.json";
// Held by the process that reads or changes the project's values.
constexpr const char* values_lock_file = ".env-values.lock";

std::string account(const std::string& project_id, const std::string& key)
{
    return project_id + "/" + key;
}

Result<std::filesystem::path> project_dir_of(const app::App& app, const std::string& project_id)
{
    auto store = TRY(project::store(app));
    return store.project_dir(project_id);
}

} // namespace

json to_json(const EnvVar& var)
{
    json out = json::object();
    out["key"] = var.key;
    out["value"] = var.value;
    return out;
}

namespace {

// The keys in `env.json`; none when the file does not exist.
Result<std::optional<std::vector<std::string>>> read_list(const std::filesystem::path& project_dir)
{
    const auto path = project_dir / keys_file;
    auto stored = TRY(stored_json::read(path));
    if (!stored)
        return std::optional<std::vector<std::string>>();
    if (!stored->is_array())
        return fail(stored_json::unreadable(path, std::string(agent::texts::env_keys_not_a_list)));
    std::vector<std::string> keys;
    for (const auto& key : *stored) {
        if (!key.is_string())
            return fail(stored_json::unreadable(path, std::string(agent::texts::env_keys_not_a_list)));
        keys.push_back(key.get<std::string>());
    }
    return std::optional(std::move(keys));
}

// Replaces `env.json` (pretty, one key per line); the caller holds the
// file's lock.
Result<void> write_keys(const std::filesystem::path& project_dir, const std::vector<std::string>& keys)
{
    return fs::write_json(project_dir / keys_file, json(keys), fs::JsonStyle::Pretty);
}

// Puts back the list a change wrote over (`before`; none: no file) when
// nothing else changed it since, else `fix` mends the list as it now is.
// Under the file's lock, as all file work here.
Result<void> put_back(const std::filesystem::path& project_dir, const std::vector<std::string>& written,
                      const std::optional<std::vector<std::string>>& before,
                      const std::function<void(std::vector<std::string>&)>& fix)
{
    file_lock::Guard lock(project_dir / keys_file);
    auto now = TRY(read_list(project_dir));
    if (now && *now == written) {
        if (before)
            return write_keys(project_dir, *before);
        std::error_code ec;
        std::filesystem::remove(project_dir / keys_file, ec);
        if (ec)
            return fail(ec.message());
        return {};
    }
    auto keys = now.value_or(std::vector<std::string>());
    fix(keys);
    return write_keys(project_dir, keys);
}

// A project's values, held by one function at a time in this process. An
// entry lives while someone holds or waits for it.
struct ValuesLock {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false; // guarded by mutex
    size_t users = 0;  // guarded by g_locks_mutex
};
std::mutex g_locks_mutex;
std::map<std::string, std::shared_ptr<ValuesLock>> g_locks; // guarded by g_locks_mutex
std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_wait_hook; // guarded by g_hook_mutex

// A project's values, held by one function at a time on the data folder:
// first among this process's threads, then, through the lock file in the
// project folder, among the processes. Both waits together last at most one
// keychain time limit: the holder's keychain runs are bounded by it, and a
// wait past it means the keychain hangs for the holder.
class HeldValues {
public:
    HeldValues(const std::string& project_id, const std::filesystem::path& project_dir)
        : m_id(project_id)
    {
        {
            std::lock_guard lock(g_locks_mutex);
            auto& entry = g_locks[m_id];
            if (!entry)
                entry = std::make_shared<ValuesLock>();
            ++entry->users;
            m_lock = entry;
        }
        const auto limit = keychain::limit();
        const auto start = std::chrono::steady_clock::now();
        bool told = false;
        auto waiting = [&] {
            if (std::exchange(told, true))
                return;
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard hook_lock(g_hook_mutex);
                hook = g_wait_hook;
            }
            if (hook)
                hook(m_id);
        };
        {
            std::unique_lock lock(m_lock->mutex);
            if (m_lock->held) {
                lock.unlock();
                waiting();
                lock.lock();
                if (!m_lock->freed.wait_until(lock, start + limit, [&] { return !m_lock->held; }))
                    return;
            }
            m_lock->held = m_held = true;
        }
        const auto left = limit - (std::chrono::steady_clock::now() - start);
        m_file.emplace(project_dir / values_lock_file, clocks::now() + left, waiting);
        if (!m_file->held()) {
            m_file.reset();
            release();
        }
    }
    ~HeldValues()
    {
        m_file.reset();
        release();
        std::lock_guard lock(g_locks_mutex);
        if (--m_lock->users == 0)
            g_locks.erase(m_id);
    }
    HeldValues(const HeldValues&) = delete;
    HeldValues& operator=(const HeldValues&) = delete;

    bool held() const { return m_held; }

private:
    void release()
    {
        if (!std::exchange(m_held, false))
            return;
        std::lock_guard lock(m_lock->mutex);
        m_lock->held = false;
        m_lock->freed.notify_one();
    }

    std::string m_id;
    std::shared_ptr<ValuesLock> m_lock;
    std::optional<file_lock::BoundedLock> m_file; // the other processes' share, while held
    bool m_held = false;
};

// The change under way, noted in the project folder (the key and what is
// done to it, never a value) before the list or the keychain changes, and
// dropped once what the keychain did is known. A note left behind (the
// process was killed, or the keychain never said what it did) is finished
// by the next holder of the values, from what the keychain then holds.
enum class Change { Set, Delete };
struct Pending {
    Change change;
    std::string key;
};

constexpr std::string_view change_name(Change change)
{
    return change == Change::Set ? "set" : "delete";
}

Result<std::optional<Pending>> read_pending(const std::filesystem::path& project_dir)
{
    const auto path = project_dir / pending_file;
    auto stored = TRY(stored_json::read(path));
    if (!stored)
        return std::optional<Pending>();
    const auto change = member_text(*stored, "change");
    const json* key = member(*stored, "key", json::value_t::string);
    for (Change known : {Change::Set, Change::Delete})
        if (key && change == change_name(known))
            return std::optional(Pending{known, key->get<std::string>()});
    return fail(stored_json::unreadable(path, agent::texts::env_change_damaged));
}

Result<void> note_pending(const std::filesystem::path& project_dir, const Pending& pending)
{
    json note = json::object();
    note["change"] = change_name(pending.change);
    note["key"] = pending.key;
    return fs::write_json(project_dir / pending_file, note, fs::JsonStyle::Compact);
}

// A note that cannot be removed is finished again by the next holder, to
// the same end: nothing depends on its going.
void drop_pending(const std::filesystem::path& project_dir)
{
    std::error_code ignored;
    std::filesystem::remove(project_dir / pending_file, ignored);
}

// Lists the key (at the end) or takes every occurrence out; writes the list
// only when that changes it.
Result<void> mend_list(const std::filesystem::path& project_dir, const std::string& key, bool listed)
{
    file_lock::Guard lock(project_dir / keys_file);
    auto stored = TRY(read_list(project_dir));
    auto keys = stored.value_or(std::vector<std::string>());
    const bool there = std::find(keys.begin(), keys.end(), key) != keys.end();
    if (listed == there)
        return {};
    if (listed)
        keys.push_back(key);
    else
        std::erase(keys, key);
    return write_keys(project_dir, keys);
}

// Whether `runs` found the keychain hung: no run is started for it any more.
bool found_hung(const KeychainRuns* runs)
{
    return runs && !runs->hung.empty();
}

// One keychain run for `runs`: none is started once the keychain was found
// hung, and a run that times out marks it so.
template <class Run>
auto run_for(KeychainRuns* runs, Run run) -> decltype(run())
{
    if (found_hung(runs))
        return std::unexpected(keychain::Error{keychain::Error::Kind::TimedOut, runs->hung});
    auto ran = run();
    if (!ran && ran.error().kind == keychain::Error::Kind::TimedOut && runs)
        runs->hung = ran.error().message;
    return ran;
}

// What the keychain holds for the key now, after a run that ended without
// saying whether it did its work.
Result<std::optional<std::string>, keychain::Error> held_now(const std::string& project_id, const std::string& key,
                                                             KeychainRuns* runs)
{
    return run_for(runs, [&] {
        return keychain::read(std::string(keychain_service), account(project_id, key), keychain::Trim::ToolNewline);
    });
}

// Whether a change whose run ended without an answer was done after all:
// the key holds `wanted` (none for a removal). A keychain that cannot say
// fails with `unknown`, why it could not, and `later`.
Result<bool> done_after_all(const std::string& project_id, const std::string& key, KeychainRuns* runs,
                            const std::optional<std::string>& wanted, std::string unknown, std::string_view later)
{
    // A sync that found the keychain hung asks it nothing more.
    if (found_hung(runs)) {
        unknown += later;
        return fail(std::move(unknown));
    }
    auto now = held_now(project_id, key, runs);
    if (!now) {
        unknown += agent::texts::fill(agent::texts::env_not_said_again, {now.error().message});
        unknown += later;
        return fail(std::move(unknown));
    }
    return *now == wanted;
}

// Finishes a change that an earlier holder left noted: an add is kept whole
// when the keychain holds a value for the key, else taken off the list; a
// removal is done. A keychain that cannot say or do it leaves the note for
// the next holder.
Result<void> finish_pending(const std::filesystem::path& project_dir, const std::string& project_id, KeychainRuns* runs)
{
    auto pending = TRY(read_pending(project_dir));
    if (!pending)
        return {};
    const auto& key = pending->key;
    bool listed = false;
    if (pending->change == Change::Set) {
        auto held = held_now(project_id, key, runs);
        if (!held)
            return fail(agent::texts::fill(agent::texts::env_change_unfinished, {key, held.error().message}));
        listed = held->has_value();
    } else {
        auto removed =
            run_for(runs, [&] { return keychain::remove(std::string(keychain_service), account(project_id, key)); });
        if (!removed)
            return fail(agent::texts::fill(agent::texts::env_change_unfinished, {key, removed.error().message}));
    }
    TRY(mend_list(project_dir, key, listed));
    drop_pending(project_dir);
    return {};
}

} // namespace

Result<std::vector<std::string>> read_keys(const std::filesystem::path& project_dir)
{
    auto keys = TRY(read_list(project_dir));
    return keys.value_or(std::vector<std::string>());
}

Result<std::optional<std::vector<EnvVar>>> own_vars(const std::filesystem::path& project_dir,
                                                    const std::string& project_id, MissingValue missing,
                                                    KeychainRuns* runs)
{
    HeldValues held(project_id, project_dir);
    if (!held.held())
        return fail(std::string(agent::texts::env_busy));
    TRY(finish_pending(project_dir, project_id, runs));
    auto keys = TRY(read_list(project_dir));
    if (!keys)
        return std::optional<std::vector<EnvVar>>();
    std::vector<EnvVar> vars;
    for (auto& key : *keys) {
        auto value = run_for(runs, [&] {
            return keychain::read(std::string(keychain_service), account(project_id, key), keychain::Trim::ToolNewline);
        });
        // A keychain that cannot be read is not one without values.
        if (!value)
            return fail(agent::texts::fill(agent::texts::env_value_not_read, {key, value.error().message}));
        if (!*value && missing == MissingValue::Refuse)
            return fail(agent::texts::fill(agent::texts::env_value_unreadable, {key}));
        vars.push_back({std::move(key), value->value_or("")});
    }
    return std::optional(std::move(vars));
}

Result<std::vector<EnvVar>> list_vars(const std::filesystem::path& project_dir, const std::string& project_id,
                                      MissingValue missing, KeychainRuns* runs)
{
    auto vars = TRY(own_vars(project_dir, project_id, missing, runs));
    return vars.value_or(std::vector<EnvVar>());
}

Result<void> set_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key,
                     const std::string& value, KeychainRuns* runs)
{
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
        return fail(std::string(agent::texts::env_nul));
    // Once a sync found the keychain hung, nothing is changed for it.
    if (found_hung(runs))
        return fail(agent::texts::fill(agent::texts::keychain_write_failed, {runs->hung}));
    HeldValues held(project_id, project_dir);
    if (!held.held())
        return fail(std::string(agent::texts::env_busy));
    TRY(finish_pending(project_dir, project_id, runs));
    // The note and the list first: a list that cannot be read or written
    // refuses before the keychain is asked.
    std::optional<std::vector<std::string>> before;
    std::vector<std::string> written;
    {
        file_lock::Guard lock(project_dir / keys_file);
        before = TRY(read_list(project_dir));
        TRY(note_pending(project_dir, {Change::Set, key}));
        written = before.value_or(std::vector<std::string>());
        if (std::find(written.begin(), written.end(), key) == written.end()) {
            written.push_back(key);
            if (auto listed = write_keys(project_dir, written); !listed) {
                drop_pending(project_dir);
                return fail(std::move(listed.error()));
            }
        } else {
            before.reset();
            written.clear();
        }
    }
    auto stored =
        run_for(runs, [&] { return keychain::set(std::string(keychain_service), account(project_id, key), value); });
    if (stored) {
        drop_pending(project_dir);
        return {};
    }
    if (stored.error().unanswered()) {
        // It may have stored the value before it was ended: the keychain
        // says. One that cannot say leaves the note for the next holder.
        const bool done =
            TRY(done_after_all(project_id, key, runs, value,
                               agent::texts::fill(agent::texts::env_set_unanswered, {key, stored.error().message}),
                               agent::texts::env_set_looked_at_later));
        if (done) {
            drop_pending(project_dir);
            return {};
        }
    }
    auto message = agent::texts::fill(stored.error().kind == keychain::Error::Kind::NotStarted
                                          ? agent::texts::security_not_started
                                          : agent::texts::keychain_write_failed,
                                      {stored.error().message});
    // A key this call added leaves the list again; one that cannot stays
    // noted, so the next holder takes it out.
    if (!written.empty()) {
        auto taken = put_back(project_dir, written, before, [&](auto& keys) { std::erase(keys, key); });
        if (!taken) {
            message += agent::texts::fill(agent::texts::env_name_not_taken_out, {taken.error()});
            return fail(std::move(message));
        }
    }
    drop_pending(project_dir);
    return fail(std::move(message));
}

Result<void> delete_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key,
                        KeychainRuns* runs)
{
    if (found_hung(runs))
        return fail(agent::texts::fill(agent::texts::env_value_kept, {key, runs->hung}));
    HeldValues held(project_id, project_dir);
    if (!held.held())
        return fail(std::string(agent::texts::env_busy));
    TRY(finish_pending(project_dir, project_id, runs));
    // The note and the list first: a list that cannot be written leaves the
    // value alone.
    std::optional<std::vector<std::string>> before;
    std::vector<std::string> written;
    {
        file_lock::Guard lock(project_dir / keys_file);
        before = TRY(read_list(project_dir));
        TRY(note_pending(project_dir, {Change::Delete, key}));
        written = before.value_or(std::vector<std::string>());
        std::erase(written, key);
        if (auto listed = write_keys(project_dir, written); !listed) {
            drop_pending(project_dir);
            return fail(std::move(listed.error()));
        }
    }
    auto removed =
        run_for(runs, [&] { return keychain::remove(std::string(keychain_service), account(project_id, key)); });
    if (removed) {
        drop_pending(project_dir);
        return {};
    }
    if (removed.error().unanswered()) {
        // It may have removed the value before it was ended: the keychain
        // says. One that cannot say leaves the note, and the next holder
        // finishes the removal.
        const bool done =
            TRY(done_after_all(project_id, key, runs, std::nullopt,
                               agent::texts::fill(agent::texts::env_delete_unanswered, {key, removed.error().message}),
                               agent::texts::env_delete_finished_later));
        if (done) {
            drop_pending(project_dir);
            return {};
        }
    }
    auto message = agent::texts::fill(agent::texts::env_value_kept, {key, removed.error().message});
    // The list goes back as it was (no file included), or, changed
    // meanwhile, the key goes back where it stood: the value still reads back.
    const auto keys_before = before.value_or(std::vector<std::string>());
    const auto at = std::find(keys_before.begin(), keys_before.end(), key);
    const auto position = static_cast<size_t>(at - keys_before.begin());
    auto restored = put_back(project_dir, written, before, [&](auto& keys) {
        if (at != keys_before.end() && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(std::min(position, keys.size())), key);
    });
    if (!restored)
        message += agent::texts::fill(agent::texts::env_list_not_restored, {restored.error()});
    drop_pending(project_dir);
    return fail(std::move(message));
}

void set_wait_hook_for_tests(std::function<void(const std::string&)> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_wait_hook = std::move(hook);
}

std::string render_env_swift(const std::vector<EnvVar>& vars)
{
    std::string entries;
    for (const auto& var : vars)
        // The database owner's password is for the user, not for every copy
        // of the app: it never goes into the build.
        if (var.key != "SUPABASE_DB_PASSWORD")
            entries +=
                "\n        \"" + escape::swift_literal(var.key) + "\": \"" + escape::swift_literal(var.value) + "\",";
    std::string dictionary = entries.empty() ? "[:]" : "[" + entries + "\n    ]";
    return "// Generated by tallox. Do not edit.\n"
           "enum Env {\n"
           "    static let values: [String: String] = "
        + dictionary
        + "\n"
          "    static func get(_ key: String) -> String { values[key] ?? \"\" "
          "}\n"
          "}\n";
}

Result<void> materialize(const std::filesystem::path& workspace, const std::vector<EnvVar>& vars)
{
    // Values are secrets: owner-only from the moment the file exists, and
    // never written through a link planted on the way.
    return beneath::write_file(workspace, "TalloxApp/Env.swift", render_env_swift(vars), 0600);
}

Result<json> get_env(app::App& app, const json& a)
{
    auto id = args::text(a, "projectId");
    auto dir = TRY(project_dir_of(app, id));
    auto vars = TRY(list_vars(dir, id));
    json out = json::array();
    for (const auto& var : vars)
        out.push_back(json{{"key", var.key}, {"value", var.value}});
    return out;
}

Result<json> set_env(app::App& app, const json& a)
{
    auto id = args::text(a, "projectId");
    auto dir = TRY(project_dir_of(app, id));
    TRY(set_var(dir, id, args::text(a, "key"), args::text(a, "value")));
    return json(nullptr);
}

Result<json> delete_env(app::App& app, const json& a)
{
    auto id = args::text(a, "projectId");
    auto dir = TRY(project_dir_of(app, id));
    TRY(delete_var(dir, id, args::text(a, "key")));
    return json(nullptr);
}

} // namespace env
