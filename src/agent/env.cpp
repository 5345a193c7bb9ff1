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

Result<std::vector<std::string>> read_keys(const std::filesystem::path& project_dir)
{
    const auto path = project_dir / keys_file;
    auto stored = TRY(stored_json::read(path));
    std::vector<std::string> keys;
    if (!stored)
        return keys;
    if (!stored->is_array())
        return fail(stored_json::unreadable(path, std::string(agent::texts::env_keys_not_a_list)));
    for (const auto& key : *stored) {
        if (!key.is_string())
            return fail(stored_json::unreadable(path, std::string(agent::texts::env_keys_not_a_list)));
        keys.push_back(key.get<std::string>());
    }
    return keys;
}

namespace {

// Replaces `env.json` (pretty, one key per line); a caller that read the
// keys first holds the file's lock.
Result<void> write_keys(const std::filesystem::path& project_dir, const std::vector<std::string>& keys)
{
    return fs::write_json(project_dir / keys_file, json(keys), fs::JsonStyle::Pretty);
}

} // namespace

Result<std::vector<EnvVar>> list_vars(const std::filesystem::path& project_dir, const std::string& project_id,
                                      MissingValue missing)
{
    auto keys = TRY(read_keys(project_dir));
    std::vector<EnvVar> vars;
    for (auto& key : keys) {
        auto value =
            keychain::read(std::string(keychain_service), account(project_id, key), keychain::Trim::ToolNewline);
        // A keychain that cannot be read is not one without values.
        if (!value)
            return fail(agent::texts::fill(agent::texts::env_value_not_read, {key, value.error().message}));
        if (!*value && missing == MissingValue::Refuse)
            return fail(agent::texts::fill(agent::texts::env_value_unreadable, {key}));
        vars.push_back({std::move(key), value->value_or("")});
    }
    return vars;
}

Result<void> set_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key,
                     const std::string& value)
{
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
        return fail(std::string(agent::texts::env_nul));
    // A key list that cannot be read is refused before the keychain changes.
    TRY(read_keys(project_dir));
    auto stored = keychain::set(std::string(keychain_service), account(project_id, key), value);
    if (!stored && stored.error().kind == keychain::Error::Kind::NotStarted)
        return fail(agent::texts::fill(agent::texts::security_not_started, {stored.error().message}));
    if (!stored)
        return fail(agent::texts::fill(agent::texts::keychain_write_failed, {stored.error().message}));
    file_lock::Guard lock(project_dir / keys_file);
    auto keys = TRY(read_keys(project_dir));
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
        return {};
    keys.push_back(key);
    return write_keys(project_dir, keys);
}

Result<void> delete_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key)
{
    // The list first: a list that cannot be written leaves the value alone.
    // Held across the keychain run (bounded by its limit), so a removal the
    // keychain refuses puts back exactly the list that was there.
    file_lock::Guard lock(project_dir / keys_file);
    const auto before = TRY(read_keys(project_dir));
    auto keys = before;
    std::erase(keys, key);
    TRY(write_keys(project_dir, keys));
    auto removed = keychain::remove(std::string(keychain_service), account(project_id, key));
    if (removed)
        return {};
    auto message = agent::texts::fill(agent::texts::env_value_kept, {key, removed.error().message});
    if (auto restored = write_keys(project_dir, before); !restored)
        message += agent::texts::fill(agent::texts::env_list_not_restored, {restored.error()});
    return fail(std::move(message));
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
