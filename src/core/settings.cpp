#include "core/settings.h"

#include "core/core_texts.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/stored_json.h"

#include <system_error>

namespace settings {

namespace {

// The record's keys, in stored order, with the field each one fills.
constexpr std::pair<const char*, std::string Settings::*> fields[] = {
    {"team_id", &Settings::team_id},
    {"bundle_prefix", &Settings::bundle_prefix},
    {"api_key_id", &Settings::api_key_id},
    {"api_issuer_id", &Settings::api_issuer_id},
    {"device_team_id", &Settings::device_team_id},
};

Result<Settings> read_at(const std::filesystem::path& path)
{
    auto stored = TRY(stored_json::read(path));
    Settings s;
    if (!stored)
        return s;
    if (!stored->is_object())
        return fail(stored_json::unreadable(path, stored_json::wrong_type(*stored, "a map")));
    for (const auto& [key, field] : fields) {
        auto it = stored->find(key);
        if (it == stored->end())
            continue;
        if (!it->is_string())
            return fail(
                stored_json::unreadable(path, std::string("invalid type for `") + key + "`: expected a string"));
        s.*field = it->get<std::string>();
    }
    return s;
}

// Creates the parent folders, then replaces the file whole.
Result<void> save(const std::filesystem::path& path, const Settings& s)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    return fs::write_json(path, to_json(s), fs::JsonStyle::Pretty);
}

// Read-modify-write of settings.json under its lock, so two changes of
// different fields at once both land; a file that cannot be read is refused
// and left as it is, never replaced by the empty record plus the change.
template <class Change>
Result<void> update(const app::App& app, Change change)
{
    auto path = TRY(data_file(app, settings_file));
    file_lock::Guard lock(path);
    Settings s = TRY(read_at(path));
    change(s);
    return save(path, s);
}

} // namespace

json to_json(const Settings& s)
{
    json out = json::object();
    for (const auto& [key, field] : fields)
        out[key] = s.*field;
    return out;
}

Result<std::filesystem::path> data_file(const app::App& app, const std::string& name)
{
    if (app.data_dir.empty())
        return fail(std::string(core::texts::no_data_dir));
    return app.data_dir / name;
}

Result<Settings> read(const app::App& app)
{
    auto path = TRY(data_file(app, settings_file));
    return read_at(path);
}

Result<void> restore(const app::App& app, const Settings& s)
{
    auto path = TRY(data_file(app, settings_file));
    file_lock::Guard lock(path);
    return save(path, s);
}

bool is_blank(const Settings& s)
{
    return s.team_id.empty() && s.bundle_prefix.empty() && s.api_key_id.empty() && s.api_issuer_id.empty();
}

Result<bool> adopt(const app::App& app, const Settings& pulled)
{
    auto path = TRY(data_file(app, settings_file));
    file_lock::Guard lock(path);
    Settings here = TRY(read_at(path));
    if (!is_blank(here))
        return false;
    Settings taken = pulled;
    if (!here.device_team_id.empty())
        taken.device_team_id = here.device_team_id;
    TRY(save(path, taken));
    return true;
}

Result<std::optional<ApiCredentials>> api_credentials(const app::App& app)
{
    Settings s = TRY(read(app));
    if (s.api_key_id.empty() || s.api_issuer_id.empty())
        return std::optional<ApiCredentials>();
    auto key = TRY(data_file(app, key_file));
    std::error_code ec;
    if (!std::filesystem::exists(key, ec))
        return std::optional<ApiCredentials>();
    return std::optional(ApiCredentials{s.api_key_id, s.api_issuer_id, key});
}

Result<bool> has_api_key(const app::App& app)
{
    auto credentials = TRY(api_credentials(app));
    return credentials.has_value();
}

Result<void> set_settings(const app::App& app, const std::string& team_id, const std::string& bundle_prefix)
{
    return update(app, [&](Settings& s) {
        s.team_id = team_id;
        s.bundle_prefix = bundle_prefix;
    });
}

Result<void> set_api_key(const app::App& app, const std::string& key_id, const std::string& issuer_id,
                         const std::string& key_text)
{
    auto path = TRY(data_file(app, settings_file));
    auto key = TRY(data_file(app, key_file));
    file_lock::Guard lock(path);
    Settings s = TRY(read_at(path));
    // Apple lets a key be downloaded once, so the one stored stays until the
    // ids that name the new one are stored too.
    auto earlier = stored_json::read_text(key);
    if (!earlier)
        return fail(stored_json::unreadable(key, earlier.error()));
    std::error_code ec;
    std::filesystem::create_directories(key.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    // Created 0600 and renamed into place, so the key is never readable by
    // others, whatever mode an earlier file had.
    TRY(fs::write_atomic(key, key_text, 0600));
    s.api_key_id = key_id;
    s.api_issuer_id = issuer_id;
    auto saved = save(path, s);
    if (!saved) {
        if (*earlier)
            (void)fs::write_atomic(key, **earlier, 0600);
        else
            std::filesystem::remove(key, ec);
    }
    return saved;
}

Result<void> set_device_team(const app::App& app, const std::string& team_id)
{
    return update(app, [&](Settings& s) { s.device_team_id = team_id; });
}

} // namespace settings
