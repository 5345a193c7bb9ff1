#pragma once

// Publishing a project's workspace to a private repository of the connected
// GitHub account (github.h): the repository is created on first use, the
// workspace becomes a git repository on `main` and is pushed over HTTPS. Each
// push reports its course as "tallox-github" events.
//
// git gets the token as an `http.extraHeader` through its environment, never
// in an argument, a URL or `.git/config`, and no message or event carries it.
// The workspace's contents come from outside (an agent, a restored backup),
// so git runs with hooks off, `.git/config` is put back to git's defaults
// before each push, and the settings that start a program are neutralised.

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace github_push {

// ---- records
// ------------------------------------------------------------------

// The answer of a successful push.
struct RepoInfo {
    std::string html_url;
};
json to_json(const RepoInfo& info);

// The payload of a "tallox-github" event; all four keys always present.
struct SyncEvent {
    std::string project_id;
    std::string state;
    std::string message;
    std::string repo_url;
};
json to_json(const SyncEvent& event);

// ---- the workspace's repository
// -------------------------------------------------

// The fixed workspace `.gitignore`.
extern const std::string_view gitignore_text;
Result<void> write_gitignore(const std::filesystem::path& workspace);

// The first meaningful line of a generation's summary, cut to 72 characters.
std::string commit_title(std::string_view message);

// The repository name made from a project name.
std::string repo_name(std::string_view project_name);

// ---- pushing
// ------------------------------------------------------------------

// Pushes the workspace of project `project_id`, emitting "pushing" then
// "synced" or "error". Pushes of one project run one at a time; a second
// push waits for the first. Blocks; runs on a worker thread.
Result<RepoInfo> run(const app::App& app, const std::string& project_id, const std::string& project_name,
                     const std::string& message);

// After a generation: when an account is stored, pushes on a thread of its
// own and returns at once. Failures reach the page only as events.
void start(const app::App& app, const std::string& project_id, const std::string& project_name,
           const std::string& message);

// The `github_push` command.
Result<json> command(app::App& app, const json& args);

} // namespace github_push
