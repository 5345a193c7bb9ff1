#pragma once

// One GitHub account connected by the OAuth device flow, and the push of a
// project's workspace to a private repository of that account.
//
// The token lives only in the keychain (service "tallox-github", account
// "token"). git gets it as an `http.extraHeader` through its environment,
// never in an argument, a URL or `.git/config`, and no message or event
// carries it.

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"
#include "xcode/xcode_texts.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace github {

namespace texts = xcode::texts;

// ---- records ------------------------------------------------------------------

// The start of a device flow as GitHub answers it.
struct DeviceCode {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    uint64_t interval = 0; // seconds
};
// Keys in the order user_code, verification_uri, device_code, interval.
ojson to_json(const DeviceCode& code);
// All four keys required; others ignored. Errors name "struct DeviceCode".
Result<DeviceCode> device_code_from_json(const json& value);

// The stored connection.
struct Account {
    std::string token;
    std::string login;
};
// Compact, keys token then login: the keychain item's value.
std::string account_text(const Account& account);
// Both keys required, in any order.
std::optional<Account> account_from_text(std::string_view text);

// The answer of a successful push.
struct RepoInfo {
    std::string html_url;
};
ojson to_json(const RepoInfo& info);

// The payload of a "tallox-github" event; all four keys always present.
struct SyncEvent {
    std::string project_id;
    std::string state;
    std::string message;
    std::string repo_url;
};
ojson to_json(const SyncEvent& event);

// ---- device flow and account ------------------------------------------------

// Asks GitHub's web host for a device code. Blocks for one web request.
Result<DeviceCode> github_start_device();

// How the poll waits between requests; tests record the waits instead.
using Sleep = std::function<void(std::chrono::seconds)>;
void real_sleep(std::chrono::seconds wait);

inline constexpr uint64_t min_poll_interval = 5;
inline constexpr uint64_t slow_down_step = 5;
inline constexpr int max_polls = 90;

// Polls until the user approved the device code (at most max_polls times,
// each after one wait), reads the account's login and stores the account.
// Answers the login.
Result<std::string> poll_token(const std::string& device_code, uint64_t interval,
                               const Sleep& sleep = real_sleep);

// The stored account; none when there is none, the tool failed or the item
// does not read as an account.
std::optional<Account> keychain_get();

// Removes the stored account; a missing one is fine.
void github_disconnect();

// ---- push ---------------------------------------------------------------------

// The fixed workspace `.gitignore`.
extern const std::string_view gitignore_text;
Result<void> write_gitignore(const std::filesystem::path& workspace);

// The first meaningful line of a generation's summary, cut to 72 characters.
std::string commit_title(std::string_view message);

// The repository name made from a project name.
std::string repo_name(std::string_view project_name);

// Runs one git step in the workspace with the fixed options in front and the
// given extra environment, bounded by proc::git_budget. Messages carry only
// the step's first argument.
Result<void> git(const std::filesystem::path& workspace, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {});

// Pushes the workspace of project `project_id`, emitting "pushing" then
// "synced" or "error". Pushes of one project run one at a time; a second
// push waits for the first. Blocks; runs on a worker thread.
Result<RepoInfo> do_push(const app::App& app, const std::string& project_id,
                         const std::string& project_name, const std::string& message);

// After a generation: when an account is stored, pushes on a thread of its
// own and returns at once. Failures reach the page only as events.
void auto_push(const app::App& app, const std::string& project_id, const std::string& project_name,
               const std::string& message);

// ---- command handlers ---------------------------------------------------------

Result<json> start_device_command(app::App& app, const json& args);
Result<json> finish_device_command(app::App& app, const json& args);
Result<json> status_command(app::App& app, const json& args);
Result<json> disconnect_command(app::App& app, const json& args);
Result<json> push_command(app::App& app, const json& args);

} // namespace github
