#include "xcode/github_push.h"

#include "config/app_config.h"
#include "core/proc.h"
#include "core/project.h"
#include "core/router.h"
#include "platform/base64.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/text_util.h"
#include "platform/utf8.h"
#include "xcode/github.h"
#include "xcode/xcode_texts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace github_push {

namespace stdfs = std::filesystem;
namespace texts = xcode::texts;

using github::Account;

namespace {

constexpr const char* repo_file = "github-repo.txt";
// A repository's name, with room for white space around it.
constexpr size_t max_repo_file_bytes = 4096;

// The scheme of the addresses pushes go to: https, or http for a test's
// loopback server.
std::string push_scheme()
{
    const std::string web = github::web_url();
    return web.starts_with("http://") ? "http" : "https";
}

// git reads this from its environment as `-c http.extraHeader=…` would set
// it, so the token stays out of every argument list, URL and config file.
std::vector<std::pair<std::string, std::string>> auth_env(const Account& account)
{
    return {{"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "http.extraHeader"},
            {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + base64::encode("x-access-token:" + account.token)}};
}

// The settings `git init` writes. Whatever else the workspace's
// .git/config holds came from an agent or a restored backup, and some of it
// (filter and diff drivers, an fsmonitor, an ssh command, includes) makes
// git start a program, so the file is replaced before every push.
constexpr std::string_view repository_config = "[core]\n"
                                               "\trepositoryformatversion = 0\n"
                                               "\tfilemode = true\n"
                                               "\tbare = false\n"
                                               "\tlogallrefupdates = true\n";

// Runs one git step in the workspace with the fixed options in front and the
// given extra environment, bounded by proc::git_budget. Hooks never run and
// no setting can make git start a program of the workspace's choosing.
// Messages carry only the step's first argument.
Result<void> git(const stdfs::path& workspace, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {})
{
    proc::Command command;
    command.argv = {"git", "--no-pager", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c",
                    "core.editor=:", "-c", "sequence.editor=:", "-c", "diff.external=", "-c", "commit.gpgSign=false",
                    "-c", "credential.helper=",
                    // Only the address Tallox gives is reached: no ssh, no
                    // transport that runs a command.
                    "-c", "protocol.allow=never", "-c", std::string("protocol.") + push_scheme() + ".allow=always",
                    "-c", "http.lowSpeedLimit=1000", "-c", "http.lowSpeedTime=20"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace;
    // The repository is the workspace's own .git, never one found elsewhere.
    command.env = {{"GIT_TERMINAL_PROMPT", "0"},
                   {"GCM_INTERACTIVE", "never"},
                   {"GIT_DIR", (workspace / ".git").string()},
                   {"GIT_WORK_TREE", workspace.string()}};
    command.env.insert(command.env.end(), env.begin(), env.end());
    // Only the step's name stands in a message: never an address or a value.
    std::string step = args.empty() ? std::string() : args.front();
    auto status = proc::run_bounded(command, proc::git_budget);
    if (!status)
        return fail("git " + step + " " + status.error());
    if (!status->success())
        return fail("git " + step + " failed");
    return {};
}

// Puts back the settings `git init` writes and drops a `commondir`, which
// would send git to another folder's settings. Nothing on the way may be a
// link.
Result<void> reset_repository_settings(const stdfs::path& workspace)
{
    auto root = TRY(beneath::open_root(workspace));
    auto git_dir = TRY(beneath::open_dir(root, ".git"));
    TRY(beneath::write_atomic(git_dir, "config", repository_config));
    if (::unlinkat(git_dir.get(), "commondir", 0) != 0 && errno != ENOENT)
        return fail(std::strerror(errno));
    return {};
}

// One lock per project id, kept for the life of the process: a manual and
// an automatic push of one project never overlap.
std::shared_ptr<std::mutex> push_lock(const std::string& project_id)
{
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks; // guarded by guard
    std::lock_guard lock(guard);
    auto& slot = locks[project_id];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

void emit(const app::App& app, const SyncEvent& event)
{
    try {
        app.emit(std::string(texts::event), to_json(event));
    } catch (const std::exception&) {
        // A failure to emit is ignored.
    }
}

Result<void> create_repo(const Account& account, const std::string& name)
{
    json body{{"description", texts::repo_description}, {"name", name}, {"private", true}};
    auto text = TRY(fs::dump(body, fs::JsonStyle::Compact));
    http::Request request{http::Method::Post, github::api_url() + "/user/repos", github::api_headers(account.token),
                          std::move(text), "application/json"};
    auto response = TRY(http::send(request));
    // 422: the repository exists already.
    if (response.error_status() && response.status != 422)
        return fail(github::status_message(response));
    return {};
}

Result<RepoInfo> push_steps(const app::App& app, const std::string& project_id, const std::string& project_name,
                            const std::string& message)
{
    auto account = TRY(github::keychain_get());
    if (!account)
        return fail(std::string(texts::not_connected));

    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    std::error_code ec;
    (void)stdfs::status(workspace, ec);
    if (ec)
        return fail(std::string(texts::no_workspace));

    auto project_dir = TRY(store.project_dir(project_id));
    auto repo_path = project_dir / repo_file;
    // The agent can write beside its workspace too: read as the workspace
    // is, and a file that is there but cannot be read stops the push.
    auto stored = beneath::read_small(project_dir, repo_file, max_repo_file_bytes);
    if (!stored)
        return fail(std::string(texts::repo_file_not_read) + stored.error().message);
    std::string name;
    if (*stored)
        name = std::string(text_util::trim(**stored));
    if (name.empty()) {
        name = repo_name(project_name);
        (void)fs::write_atomic(repo_path, name);
    }

    TRY(create_repo(*account, name));

    if (!stdfs::exists(stdfs::symlink_status(workspace / ".git", ec)))
        TRY(git(workspace, {"init", "-b", "main"}));
    TRY(reset_repository_settings(workspace));
    TRY(write_gitignore(workspace));
    // Empty the index; `add -A` puts back what .gitignore does not exclude,
    // so files that became ignored leave the next commit.
    (void)git(workspace, {"rm", "-r", "--cached", "--ignore-unmatch", "."});
    TRY(git(workspace, {"add", "-A"}));
    // Nothing to commit is fine: the push goes on.
    (void)git(workspace,
              {"-c", "user.name=tallox", "-c", std::string("user.email=") + config::contact_email, "commit", "-m",
               commit_title(message)});

    auto repo_web = github::web_url() + "/" + http::percent_encode(account->login) + "/" + http::percent_encode(name);
    auto clone_url = repo_web + ".git";
    (void)git(workspace, {"remote", "remove", "origin"});
    TRY(git(workspace, {"remote", "add", "origin", clone_url}));
    TRY(git(workspace, {"push", clone_url, "HEAD:main"}, auth_env(*account)));
    return RepoInfo{repo_web};
}

} // namespace

// ---- records
// ------------------------------------------------------------------

json to_json(const RepoInfo& info)
{
    return json{{"html_url", info.html_url}};
}

json to_json(const SyncEvent& event)
{
    return json{{"projectId", event.project_id},
                {"state", event.state},
                {"message", event.message},
                {"repoUrl", event.repo_url}};
}

// ---- the workspace's repository
// -------------------------------------------------

const std::string_view gitignore_text = "# tallox: Env.swift holds your secrets and is regenerated locally — never "
                                        "commit it.\n"
                                        "**/Env.swift\n"
                                        "\n"
                                        "# tallox: chat attachments\n"
                                        ".tallox-attachments/\n"
                                        "\n"
                                        "# tallox: transient agent rules — written only during a build and removed "
                                        "after.\n"
                                        "CLAUDE.md\n"
                                        "AGENTS.md\n"
                                        "GEMINI.md\n"
                                        "\n"
                                        "# Build output\n"
                                        ".tallox-build/\n"
                                        "build/\n"
                                        "DerivedData/\n"
                                        ".swiftpm/\n"
                                        "**/xcuserdata/\n"
                                        "*.xcuserstate\n"
                                        ".DS_Store\n";

Result<void> write_gitignore(const stdfs::path& workspace)
{
    return fs::write_atomic(workspace / ".gitignore", gitignore_text);
}

std::string commit_title(std::string_view message)
{
    auto is_marker = [](char c) { return c == '#' || c == '-' || c == '*' || c == '>'; };
    std::string text = utf8::lossy(message);
    for (auto line : text_util::lines(text)) {
        // Markers and the blanks between them go, so "## Title" and a rule
        // such as "- - -" or "***" leave nothing but the words.
        std::string_view rest = text_util::trim(line);
        while (!rest.empty() && is_marker(rest.front()))
            rest = text_util::trim(rest.substr(1));
        if (rest.empty())
            continue;
        std::string title(rest);
        // Cut by characters: count the bytes that start one.
        size_t chars = 0, cut = title.size();
        for (size_t i = 0; i < title.size(); ++i) {
            if ((static_cast<unsigned char>(title[i]) & 0xC0) == 0x80)
                continue;
            if (chars == 69)
                cut = i;
            ++chars;
        }
        if (chars > 72)
            title = title.substr(0, cut) + "…";
        return title;
    }
    return std::string(texts::default_title);
}

std::string repo_name(std::string_view project_name)
{
    std::string text = utf8::lossy(text_util::trim(project_name));
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) // one hyphen per character, not per byte
            out += '-';
    }
    auto first = out.find_first_not_of('-');
    if (first == std::string::npos)
        return std::string(texts::default_repo_name);
    auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// ---- pushing
// ------------------------------------------------------------------

Result<RepoInfo> run(const app::App& app, const std::string& project_id, const std::string& project_name,
                     const std::string& message)
{
    auto lock_of_project = push_lock(project_id);
    std::lock_guard lock(*lock_of_project);
    emit(app, {project_id, std::string(texts::state_pushing), "", ""});
    auto result = push_steps(app, project_id, project_name, message);
    if (result)
        emit(app, {project_id, std::string(texts::state_synced), "", result->html_url});
    else
        emit(app, {project_id, std::string(texts::state_error), result.error(), ""});
    return result;
}

void start(const app::App& app, const std::string& project_id, const std::string& project_name,
           const std::string& message)
{
    // A keychain that cannot be read is not "not connected": the push runs
    // and its events say what failed.
    auto account = github::keychain_get();
    if (account && !*account)
        return;
    // Owned by the App's task group. Without a thread, no push: the next
    // generation or a manual push catches up.
    (void)app.tasks.spawn(
        [&app, project_id, project_name, message] { (void)run(app, project_id, project_name, message); });
}

// ---- command
// ------------------------------------------------------------------

Result<json> command(app::App& app, const json& a)
{
    auto info =
        TRY(run(app, args::text(a, "projectId"), args::text(a, "name"), std::string(texts::manual_push_message)));
    return json(to_json(info));
}

} // namespace github_push
