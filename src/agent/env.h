#pragma once

// A project's environment values: the names in the project folder's
// `env.json`, the values only in the login keychain, and both written into
// the app as `TalloxApp/Env.swift` before each build.

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <functional>
#include <optional>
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

// A project's list and its keychain items change as one, and are read as
// one: every function below holds the project's values from its first step
// to its last (one lock per project id in this process, and the lock file
// `.env-values.lock` in the project folder for every process on the data
// folder), and `env.json`'s file lock only around its file work, never
// across a keychain run. A function that finds another holding them waits at
// most one keychain time limit in all, then refuses with env_busy.
//
// A change is noted in `.env-change.json` (the key and whether it is set or
// deleted, never a value) before the list or the keychain changes, and the
// note goes once the keychain has said what it did. Whoever holds the values
// next and finds a note (the process was killed, or the keychain never said)
// finishes the change first, by asking the keychain: an added key stays
// listed when the keychain holds a value for it and leaves the list when it
// does not; a removal is done. A keychain that cannot do that now fails the
// function, and the note waits for the next one.

// What list_vars does with a key whose keychain item cannot be read: the
// page shows it empty; a copy sent elsewhere (sync) must not carry an empty
// value in place of the real one.
enum class MissingValue { Empty, Refuse };

// The keychain runs made for one caller that asks many in a row (a sync):
// once one ran past its time limit the keychain is taken as hung, and no
// further run is started for that caller, so it waits one limit, not one per
// value.
struct KeychainRuns {
    // The message of the run that timed out; empty while the keychain answers.
    std::string hung;
};

// One value per key of `env.json`, read from the keychain, byte for byte
// (only the line feed the tool prints after a value is taken off).
Result<std::vector<EnvVar>> list_vars(const std::filesystem::path& project_dir, const std::string& project_id,
                                      MissingValue missing = MissingValue::Empty, KeychainRuns* runs = nullptr);
// The same, but none when the project has no `env.json` of its own: it has
// never had values here, so a sync sends none over the cloud's.
Result<std::optional<std::vector<EnvVar>>> own_vars(const std::filesystem::path& project_dir,
                                                    const std::string& project_id, MissingValue missing,
                                                    KeychainRuns* runs = nullptr);
// Adds a new key to `env.json`, then stores the value in the keychain. A key
// list that cannot be read or written refuses before the keychain is asked,
// and a value the keychain does not store takes the new key out of the list
// again: a set_var that fails leaves the list and the keychain as they were.
// A keychain run that ended without an answer (past its limit, or by a
// signal) is followed by a read: the value found stored is success; one the
// keychain cannot account for stays noted (see above) and fails.
Result<void> set_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key,
                     const std::string& value, KeychainRuns* runs = nullptr);
// Removes the key from `env.json` (always written), then the keychain item
// (a missing one is fine); a key list that cannot be read or written refuses
// before the keychain changes, and a removal the keychain refuses puts the
// list back as it was (no file when there was none), so the value still
// reads back. After a run that ended without an answer, a read decides: no
// item is success, an item still there is a refusal, and a keychain that
// cannot say leaves the removal noted, to be finished by the next holder.
Result<void> delete_var(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& key,
                        KeychainRuns* runs = nullptr);

// Tests: called with the project id when a function above finds another
// holding that project's values (a thread of this process, or another
// process), before it waits for them. None: no call.
void set_wait_hook_for_tests(std::function<void(const std::string&)> hook);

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
