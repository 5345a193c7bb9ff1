#include "agent/env.h"

#include "agent/agent_texts.h"
#include "core/project.h"
#include "core/router.h"
#include "platform/beneath.h"
#include "platform/escape.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/keychain.h"
#include "platform/stored_json.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace env {

namespace {

constexpr const char* keys_file = "env.json";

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

class HeldValues {
public:
    explicit HeldValues(const std::string& project_id)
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
        std::unique_lock lock(m_lock->mutex);
        if (m_lock->held) {
            lock.unlock();
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard hook_lock(g_hook_mutex);
                hook = g_wait_hook;
            }
            if (hook)
                hook(m_id);
            lock.lock();
            // The holder's keychain runs are bounded by the tool's limit; a
            // wait past one limit means the keychain hangs for it.
            if (!m_lock->freed.wait_for(lock, keychain::limit(), [&] { return !m_lock->held; }))
                return;
        }
        m_lock->held = m_held = true;
    }
    ~HeldValues()
    {
        if (m_held) {
            std::lock_guard lock(m_lock->mutex);
            m_lock->held = false;
            m_lock->freed.notify_one();
        }
        std::lock_guard lock(g_locks_mutex);
        if (--m_lock->users == 0)
            g_locks.erase(m_id);
    }
    HeldValues(const HeldValues&) = delete;
    HeldValues& operator=(const HeldValues&) = delete;

    bool held() const { return m_held; }

private:
    std::string m_id;
    std::shared_ptr<ValuesLock> m_lock;
    bool m_held = false;
};

// One keychain run for `runs`: none is started once the keychain was found
// hung, and a run that times out marks it so.
template <class Run>
auto run_for(KeychainRuns* runs, Run run) -> decltype(run())
{
    if (runs && !runs->hung.empty())
        return std::unexpected(keychain::Error{keychain::Error::Kind::TimedOut, runs->hung});
    auto ran = run();
    if (!ran && ran.error().kind == keychain::Error::Kind::TimedOut && runs)
        runs->hung = ran.error().message;
    return ran;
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
    HeldValues held(project_id);
    if (!held.held())
        return fail(std::string(agent::texts::env_busy));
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
    HeldValues held(project_id);
    if (!held.held())
        return fail(std::string(agent::texts::env_busy));
    // The list first: one that cannot be read or written refuses before the
    // keychain is asked.
    std::optional<std::vector<std::string>> before;
    std::vector<std::string> written;
    {
        file_lock::Guard lock(project_dir / keys_file);
        before = TRY(read_list(project_dir));
        written = before.value_or(std::vector<std::string>());
        if (std::find(written.begin(), written.end(), key) == written.end()) {
            written.push_back(key);
            TRY(write_keys(project_dir, written));
        } else {
            before.reset();
            written.clear();
        }
    }
    auto stored =
        run_for(runs, [&] { return keychain::set(std::string(keychain_service), account(project_id, key), value); });
    if (stored)
        return {};
    auto message = agent::texts::fill(stored.error().kind == keychain::Error::Kind::NotStarted
                                          ? agent::texts::security_not_started
                                          : agent::texts::keychain_write_failed,
                                      {stored.error().message});
    // A key this call added leaves the list again.
    if (!written.empty()) {
        auto taken = put_back(project_dir, written, before, [&](auto& keys) { std::erase(keys, key); });
        if (!taken)
            message += agent::texts::fill(agent::texts::env_name_not_taken_out, {taken.error()});
    }
    return fail(std::move(message));
}

Result<void> delete_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key,
                        KeychainRuns* runs)
{
    HeldValues held(project_id);
    if (!held.held())
        return fail(std::string(agent::texts::env_busy));
    // The list first: a list that cannot be written leaves the value alone.
    std::optional<std::vector<std::string>> before;
    std::vector<std::string> written;
    {
        file_lock::Guard lock(project_dir / keys_file);
        before = TRY(read_list(project_dir));
        written = before.value_or(std::vector<std::string>());
        std::erase(written, key);
        TRY(write_keys(project_dir, written));
    }
    auto removed =
        run_for(runs, [&] { return keychain::remove(std::string(keychain_service), account(project_id, key)); });
    if (removed)
        return {};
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
