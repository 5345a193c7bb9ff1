#pragma once

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>

// App-wide settings (`settings.json`) and the App Store Connect key
// (`AuthKey.p8`), both in the application data folder. Nothing is cached:
// every call reads the file anew, and every change reads, changes and writes
// `settings.json` under its file lock, so any thread may call any function.
// A change refuses, leaving the file as it is, when the file cannot be read.
namespace settings {

struct Settings {
    std::string team_id;
    std::string bundle_prefix;
    std::string api_key_id;
    std::string api_issuer_id;
    std::string device_team_id;
};

// The five keys in field order.
json to_json(const Settings& s);

// What an upload needs; exists only when both ids are set and the key file is
// there.
struct ApiCredentials {
    std::string key_id;
    std::string issuer_id;
    std::filesystem::path key_path;
};

inline constexpr const char* settings_file = "settings.json";
inline constexpr const char* key_file = "AuthKey.p8";

// The application data folder joined with `name`.
Result<std::filesystem::path> data_file(const app::App& app, const std::string& name);

// The one reader of the record. Missing: the all-empty record. A file that
// cannot be read or parsed, or a field that is not a string, is a failure
// naming the file; so is a data folder that cannot be found.
Result<Settings> read(const app::App& app);
// Whether the four fields a sync looks at are all empty (the device team
// alone does not make settings worth syncing).
bool is_blank(const Settings& s);
// Takes settings pulled from elsewhere when, under the file's lock, the
// stored ones are still blank: every field from `pulled` but a device team
// set here, which stays. True when they were taken; a file that cannot be
// read is refused and left as it is.
Result<bool> adopt(const app::App& app, const Settings& pulled);
Result<void> restore(const app::App& app, const Settings& s);
// None when an id or the key file is missing; a settings file that cannot be
// read is a failure.
Result<std::optional<ApiCredentials>> api_credentials(const app::App& app);
Result<bool> has_api_key(const app::App& app);

Result<void> set_settings(const app::App& app, const std::string& team_id, const std::string& bundle_prefix);
// All or nothing: the settings are read first, so a file that cannot be read
// refuses before anything changes; the key file (owner-only from the moment
// it exists) is put in place under the settings' lock, and an earlier key is
// put back should the settings write fail.
Result<void> set_api_key(const app::App& app, const std::string& key_id, const std::string& issuer_id,
                         const std::string& key_text);
Result<void> set_device_team(const app::App& app, const std::string& team_id);

} // namespace settings
