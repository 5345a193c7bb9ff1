#pragma once

// A project's environment values: the names in the project folder's
// `env.json`, the values only in the login keychain, and both written into
// the app as `TalloxApp/Env.swift` before each build.

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// Keychain items: this service, account "{project id}/{key}".
inline constexpr std::string_view keychain_service = "com.norvadyn.tallox.env";

struct EnvVar {
    std::string key;
    std::string value;
};
json to_json(const EnvVar& var);

// The keys in `env.json`, in file order; none when the file does not exist.
// A file that exists and is not a readable JSON array of texts is a failure
// naming it.
Result<std::vector<std::string>> read_keys(const std::filesystem::path& project_dir);

// What list_vars does with a key whose keychain item cannot be read: the
// page shows it empty; a copy sent elsewhere (sync) must not carry an empty
// value in place of the real one.
enum class MissingValue { Empty, Refuse };

// One value per key of `env.json`, read from the keychain. Only trailing
// white space is taken off a value.
Result<std::vector<EnvVar>> list_vars(const std::filesystem::path& project_dir, const std::string& project_id,
                                      MissingValue missing = MissingValue::Empty);
// Stores the value in the keychain, then adds a new key to `env.json`
// (read, changed and written under the file's lock; the keychain tool runs
// outside it). A key list that cannot be read refuses before anything
// changes.
Result<void> set_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key,
                     const std::string& value);
// Removes the key from `env.json` (always written), then the keychain item
// (a missing one is fine); a key list that cannot be read or written refuses
// before the keychain changes, and a removal the keychain refuses puts the
// list back as it was, so the value still reads back.
Result<void> delete_var(const std::filesystem::path& project_dir, const std::string& project_id,
                        const std::string& key);

// The Swift source of `Env.swift`. Keys and values are escaped for a Swift
// string literal, control characters included, so no value can break the
// app's build or add code to it.
std::string render_env_swift(const std::vector<EnvVar>& vars);
// Writes {workspace}/TalloxApp/Env.swift, mode 0600; the folder must exist
// and no link on the way is followed.
Result<void> materialize(const std::filesystem::path& workspace, const std::vector<EnvVar>& vars);

// Commands: `get_env` (projectId), `set_env` (projectId, key, value),
// `delete_env` (projectId, key).
Result<json> get_env(app::App& app, const json& args);
Result<json> set_env(app::App& app, const json& args);
Result<json> delete_env(app::App& app, const json& args);

} // namespace env
