#include "xcode/github.h"

#include "config/app_config.h"
#include "core/proc.h"
#include "core/project_store.h"
#include "core/router.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace github {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* keychain_service = "tallox-github";
constexpr const char* keychain_account = "token";
constexpr const char* repo_file = "github-repo.txt";
constexpr const char* form_type = "application/x-www-form-urlencoded";
constexpr const char* device_grant = "urn:ietf:params:oauth:grant-type:device_code";

std::string base_url(const char* default_url, const char* env_name)
{
    auto url = config::service_url(default_url, env_name);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}
std::string web_url() { return base_url(config::github_web, config::github_web_env); }
std::string api_url() { return base_url(config::github_api, config::github_api_env); }

Result<json> parse_json(const std::string& body)
{
    try {
        return json::parse(body);
    } catch (const std::exception& e) {
        return fail(std::string(texts::failed_to_read_json) + e.what());
    }
}

// An answer's body as text for a message.
std::string body_text(const http::Response& response) { return utf8::lossy(response.body); }

std::string status_message(const http::Response& response)
{
    return std::to_string(response.status) + ": " + body_text(response);
}

http::Headers api_headers(const std::string& token)
{
    return {{"Authorization", "Bearer " + token},
            {"Accept", "application/vnd.github+json"},
            {"User-Agent", "tallox"}};
}

// git reads this from its environment as `-c http.extraHeader=…` would set
// it, so the token stays out of every argument list, URL and config file.
std::vector<std::pair<std::string, std::string>> auth_env(const Account& account)
{
    return {{"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "http.extraHeader"},
            {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + base64::encode("x-access-token:" + account.token)}};
}

// Adds seconds without wrapping, so a huge interval from the server never
// turns into no wait at all.
uint64_t add_capped(uint64_t a, uint64_t b)
{
    constexpr uint64_t cap = std::numeric_limits<int32_t>::max();
    return std::min(cap, a > cap - std::min(b, cap) ? cap : a + b);
}

Result<std::string> read_login(const std::string& token)
{
    http::Request request{http::Method::Get, api_url() + "/user", api_headers(token), {}, {}};
    auto response = TRY(http::send(request));
    if (response.error_status())
        return fail(http::status_error_text(response));
    auto answer = TRY(parse_json(response.body));
    if (!answer.is_object() || !answer.contains("login") || !answer["login"].is_string())
        return fail(std::string(texts::no_login));
    return answer["login"].get<std::string>();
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
    ojson body{{"description", texts::repo_description}, {"name", name}, {"private", true}};
    http::Request request{http::Method::Post, api_url() + "/user/repos", api_headers(account.token),
                          TRY(fs::dump(body, fs::JsonStyle::Compact)), "application/json"};
    auto response = TRY(http::send(request));
    // 422: the repository exists already.
    if (response.error_status() && response.status != 422)
        return fail(status_message(response));
    return {};
}

Result<RepoInfo> push_steps(const app::App& app, const std::string& project_id, const std::string& project_name,
                            const std::string& message)
{
    auto account = keychain_get();
    if (!account)
        return fail(std::string(texts::not_connected));

    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    std::error_code ec;
    (void)stdfs::status(workspace, ec);
    if (ec)
        return fail(std::string(texts::no_workspace));

    auto repo_path = TRY(store.project_dir(project_id)) / repo_file;
    std::string name;
    if (auto stored = fs::read_file(repo_path))
        name = std::string(text_util::trim(*stored));
    if (name.empty()) {
        name = repo_name(project_name);
        (void)fs::write_atomic(repo_path, name);
    }

    TRY(create_repo(*account, name));

    if (!stdfs::exists(stdfs::symlink_status(workspace / ".git", ec)))
        TRY(git(workspace, {"init", "-b", "main"}));
    TRY(write_gitignore(workspace));
    // Empty the index; `add -A` puts back what .gitignore does not exclude,
    // so files that became ignored leave the next commit.
    (void)git(workspace, {"rm", "-r", "--cached", "--ignore-unmatch", "."});
    TRY(git(workspace, {"add", "-A"}));
    // Nothing to commit is fine: the push goes on.
    (void)git(workspace, {"-c", "user.name=tallox", "-c", std::string("user.email=") + config::contact_email,
                          "commit", "-m", commit_title(message)});

    auto repo_web = web_url() + "/" + http::percent_encode(account->login) + "/" + http::percent_encode(name);
    auto clone_url = repo_web + ".git";
    (void)git(workspace, {"remote", "remove", "origin"});
    TRY(git(workspace, {"remote", "add", "origin", clone_url}));
    TRY(git(workspace, {"push", clone_url, "HEAD:main"}, auth_env(*account)));
    return RepoInfo{repo_web};
}

} // namespace

// ---- records ------------------------------------------------------------------

ojson to_json(const DeviceCode& code)
{
    return ojson{{"user_code", code.user_code},
                 {"verification_uri", code.verification_uri},
                 {"device_code", code.device_code},
                 {"interval", code.interval}};
}

Result<DeviceCode> device_code_from_json(const json& value)
{
    if (!value.is_object())
        return fail("invalid type: " + std::string(json_type::name(value)) + ", expected struct DeviceCode");
    auto text = [&](const char* key) -> Result<std::string> {
        auto it = value.find(key);
        if (it == value.end())
            return fail(std::string("missing field `") + key + "`");
        if (!it->is_string())
            return fail("invalid type: " + std::string(json_type::name(*it)) + ", expected a string for `" + key + "`");
        return it->get<std::string>();
    };
    DeviceCode code;
    code.device_code = TRY(text("device_code"));
    code.user_code = TRY(text("user_code"));
    code.verification_uri = TRY(text("verification_uri"));
    auto it = value.find("interval");
    if (it == value.end())
        return fail("missing field `interval`");
    if (!it->is_number_unsigned())
        return fail("invalid type: " + std::string(json_type::name(*it)) + ", expected u64 for `interval`");
    code.interval = it->get<uint64_t>();
    return code;
}

std::string account_text(const Account& account)
{
    ojson value{{"token", account.token}, {"login", account.login}};
    return fs::dump(value, fs::JsonStyle::Compact).value_or(std::string());
}

std::optional<Account> account_from_text(std::string_view text)
{
    auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object())
        return std::nullopt;
    auto token = value.find("token");
    auto login = value.find("login");
    if (token == value.end() || login == value.end() || !token->is_string() || !login->is_string())
        return std::nullopt;
    return Account{token->get<std::string>(), login->get<std::string>()};
}

ojson to_json(const RepoInfo& info) { return ojson{{"html_url", info.html_url}}; }

ojson to_json(const SyncEvent& event)
{
    return ojson{{"projectId", event.project_id},
                 {"state", event.state},
                 {"message", event.message},
                 {"repoUrl", event.repo_url}};
}

// ---- device flow and account ------------------------------------------------

Result<DeviceCode> github_start_device()
{
    http::Request request{http::Method::Post,
                          web_url() + "/login/device/code",
                          {{"Accept", "application/json"}},
                          http::form({{"client_id", config::github_client_id}, {"scope", "repo"}}),
                          form_type};
    auto response = TRY(http::send(request));
    if (response.error_status())
        return fail(status_message(response));
    auto answer = TRY(parse_json(response.body));
    auto code = device_code_from_json(answer);
    if (!code)
        return fail(std::string(texts::failed_to_read_json) + code.error());
    return code;
}

void real_sleep(std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }

Result<std::string> poll_token(const std::string& device_code, uint64_t interval, const Sleep& sleep)
{
    uint64_t wait = add_capped(std::max(interval, min_poll_interval), 0);
    std::optional<std::string> token;
    for (int poll = 0; poll < max_polls && !token; ++poll) {
        sleep(std::chrono::seconds(static_cast<int64_t>(wait)));
        http::Request request{http::Method::Post,
                              web_url() + "/login/oauth/access_token",
                              {{"Accept", "application/json"}},
                              http::form({{"client_id", config::github_client_id},
                                          {"device_code", device_code},
                                          {"grant_type", device_grant}}),
                              form_type};
        auto response = TRY(http::send(request));
        // Any status: GitHub reports "pending" and the like with 400 too.
        auto answer = TRY(parse_json(response.body));
        if (!answer.is_object())
            continue;
        if (auto it = answer.find("access_token"); it != answer.end() && it->is_string()) {
            token = it->get<std::string>();
            break;
        }
        auto it = answer.find("error");
        if (it == answer.end() || !it->is_string())
            continue;
        auto error = it->get<std::string>();
        if (error == "slow_down")
            wait = add_capped(wait, slow_down_step);
        else if (error == "authorization_pending")
            continue;
        else if (error == "expired_token")
            return fail(std::string(texts::code_expired));
        else if (error == "access_denied")
            return fail(std::string(texts::access_denied));
        else
            return fail(error);
    }
    if (!token)
        return fail(std::string(texts::poll_timed_out));

    Account account{*token, TRY(read_login(*token))};
    auto stored = TRY(keychain::set(keychain_service, keychain_account, account_text(account)));
    if (stored != keychain::SetOutcome::Stored)
        return fail(std::string(texts::keychain_refused));
    return account.login;
}

std::optional<Account> keychain_get()
{
    auto text = keychain::get(keychain_service, keychain_account);
    if (!text)
        return std::nullopt;
    return account_from_text(*text);
}

void github_disconnect() { keychain::remove(keychain_service, keychain_account); }

// ---- push ---------------------------------------------------------------------

const std::string_view gitignore_text =
    "# tallox: Env.swift holds your secrets and is regenerated locally — never commit it.\n"
    "**/Env.swift\n"
    "\n"
    "# tallox: chat attachments\n"
    ".tallox-attachments/\n"
    "\n"
    "# tallox: transient agent rules — written only during a build and removed after.\n"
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

Result<void> git(const stdfs::path& workspace, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env)
{
    proc::Command command;
    command.argv = {"git", "-c", "credential.helper=", "-c", "http.lowSpeedLimit=1000", "-c", "http.lowSpeedTime=20"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace;
    command.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}};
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

Result<RepoInfo> do_push(const app::App& app, const std::string& project_id, const std::string& project_name,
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

void auto_push(const app::App& app, const std::string& project_id, const std::string& project_name,
               const std::string& message)
{
    if (!keychain_get())
        return;
    // Owned by the App's task group. Without a thread, no push: the next
    // generation or a manual push catches up.
    (void)app.tasks.spawn([&app, project_id, project_name, message] {
        (void)do_push(app, project_id, project_name, message);
    });
}

// ---- command handlers ---------------------------------------------------------

Result<json> start_device_command(app::App&, const json&)
{
    return json(to_json(TRY(github_start_device())));
}

Result<json> finish_device_command(app::App&, const json& a)
{
    return json(TRY(poll_token(args::text(a, "deviceCode"), args::u64(a, "interval"))));
}

Result<json> status_command(app::App&, const json&)
{
    auto account = keychain_get();
    if (!account)
        return nullptr;
    return json(account->login);
}

Result<json> disconnect_command(app::App&, const json&)
{
    github_disconnect();
    return nullptr;
}

Result<json> push_command(app::App& app, const json& a)
{
    auto info = TRY(do_push(app, args::text(a, "projectId"), args::text(a, "name"),
                            std::string(texts::manual_push_message)));
    return json(to_json(info));
}

} // namespace github
