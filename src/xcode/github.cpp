/*
 * Signs the application in to one GitHub account with the OAuth device flow and keeps that account
 * in the keychain. start_device posts the client id to the web host and parses the device code
 * that the page shows. poll_token then polls the token endpoint until the user approves, reads the
 * account's login from the API and stores token and login as one compact JSON keychain item.
 * keychain_get and disconnect read and remove that same item. The command handlers wrap each step
 * as a JSON answer, and start_device must run first because its device code feeds poll_token.
 */
#include "xcode/github.h"

#include "config/app_config.h"
#include "core/router.h"
#include "platform/clocks.h"
#include "platform/fs.h"
#include "platform/keychain.h"
#include "platform/service_error.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

namespace github {

namespace {

constexpr const char* keychain_service = "tallox-github";
constexpr const char* keychain_account = "token";
constexpr const char* form_type = "application/x-www-form-urlencoded";
constexpr const char* device_grant = "urn:ietf:params:oauth:grant-type:device_code";

constexpr uint64_t min_poll_interval = 5;
// The page hands the interval back to us: taken up to a minute.
constexpr uint64_t max_poll_interval = 60;
constexpr uint64_t slow_down_step = 5;
constexpr int max_polls = 90;
// GitHub's device codes live fifteen minutes; the wait ends with the code.
constexpr uint64_t device_code_lifetime = 900;

std::string base_url(const char* default_url, const char* env_name)
{
    auto url = config::service_url(default_url, env_name);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

Result<DeviceCode> device_code_from_json(const json& value)
{
    // All four fields are required. A missing or wrongly typed field fails with the checker's
    // error, which start_device turns into a read error.
    json_io::Fields<"device_code", "user_code", "verification_uri", "interval"> fields(value, "struct DeviceCode");
    TRY(fields.check_object());
    DeviceCode code;
    code.device_code = TRY(fields.text("device_code"));
    code.user_code = TRY(fields.text("user_code"));
    code.verification_uri = TRY(fields.text("verification_uri"));
    code.interval = TRY(fields.u64("interval"));
    return code;
}

Result<std::string> read_login(const std::string& token)
{
    // Only the login is wanted, to name the account. An error status fails with the status text,
    // and a body without a string "login" fails with no_login.
    http::Request request{http::Method::Get, api_url() + "/user", api_headers(token), {}, {}};
    auto response = TRY(http::send(request));
    if (response.error_status())
        return fail(http::status_error_text(response));
    auto answer = TRY(json_io::read_json(response.body));
    if (!answer.is_object() || !answer.contains("login") || !answer["login"].is_string())
        return fail(std::string(texts::no_login));
    return answer["login"].get<std::string>();
}

} // namespace

// ---- records
// ------------------------------------------------------------------

json to_json(const DeviceCode& code)
{
    return json{{"user_code", code.user_code},
                {"verification_uri", code.verification_uri},
                {"device_code", code.device_code},
                {"interval", code.interval}};
}

std::string account_text(const Account& account)
{
    json value{{"token", account.token}, {"login", account.login}};
    // A failed dump yields an empty string, which account_from_text does not accept as an account.
    return fs::dump(value, fs::JsonStyle::Compact).value_or(std::string());
}

std::optional<Account> account_from_text(std::string_view text)
{
    // Text that does not parse becomes a null json, so it ends as no account rather than as a
    // failure.
    auto value = json_io::parse(text).value_or(json());
    if (!value.is_object())
        return std::nullopt;
    auto token = value.find("token");
    auto login = value.find("login");
    // Both keys must exist and hold strings; any other keys are ignored.
    if (token == value.end() || login == value.end() || !token->is_string() || !login->is_string())
        return std::nullopt;
    return Account{token->get<std::string>(), login->get<std::string>()};
}

// ---- sign-in and the stored account
// -------------------------------------------

Result<DeviceCode> start_device()
{
    http::Request request{http::Method::Post,
                          web_url() + "/login/device/code",
                          {{"Accept", "application/json"}},
                          http::form({{"client_id", config::github_client_id}, {"scope", "repo"}}),
                          form_type};
    auto response = TRY(http::send(request));
    if (response.error_status())
        return fail(status_message(response));
    auto answer = TRY(json_io::read_json(response.body));
    auto code = device_code_from_json(answer);
    // A malformed answer is reported as a read error, not with the parser's raw result.
    if (!code)
        return fail(json_io::read_error(code.error()));
    return code;
}

Result<std::string> poll_token(const std::string& device_code, uint64_t interval)
{
    // A code's interval of 0 becomes 5 seconds, and one of 120 becomes 60.
    uint64_t wait = std::clamp(interval, min_poll_interval, max_poll_interval);
    // The code's lifetime runs on the clock: a slow answer uses it up as a
    // sleep does.
    const auto expires = clocks::now() + std::chrono::seconds(device_code_lifetime);
    // Also serves as the request's stop predicate, so a request in flight ends when the code does.
    const auto expired = [expires] { return clocks::now() >= expires; };
    std::optional<std::string> token;
    for (int poll = 0; poll < max_polls && !token; ++poll) {
        const auto next = std::chrono::seconds(static_cast<int64_t>(wait));
        // Checked before sleeping: with 3 seconds left and a wait of 5, the call fails at once
        // instead of sleeping past the expiry.
        if (clocks::now() + next > expires)
            return fail(std::string(texts::code_expired));
        // A stop request cuts the sleep short and ends the flow as cancelled.
        if (!clocks::sleep_unless(next, tasks::stop_requested))
            return fail(std::string(http::cancelled_text));
        http::Request request{
            http::Method::Post,
            web_url() + "/login/oauth/access_token",
            {{"Accept", "application/json"}},
            http::form(
                {{"client_id", config::github_client_id}, {"device_code", device_code}, {"grant_type", device_grant}}),
            form_type};
        // The poll gets what is left of the code's life, and no more.
        const auto left = std::chrono::ceil<std::chrono::seconds>(expires - clocks::now());
        // Rounded up, so 2.3 seconds left gives the request a limit of 3 seconds.
        if (left <= std::chrono::seconds(0))
            return fail(std::string(texts::code_expired));
        request.total_limit = std::min<std::chrono::seconds>(request.total_limit, left);
        request.stop = expired;
        auto sent = http::send(request);
        // A send that failed because the code expired reports expiry. After a stop request, the
        // send's own error passes through TRY instead.
        if (!sent && !tasks::stop_requested() && expired())
            return fail(std::string(texts::code_expired));
        auto response = TRY(std::move(sent));
        // Any status: GitHub reports "pending" and the like with 400 too.
        auto answer = TRY(json_io::read_json(response.body));
        // A body that is not an object is treated like a pending answer, and polling goes on.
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
        // slow_down lengthens the wait, 5 becoming 10, up to 60. An unknown error string ends the
        // flow as the message itself.
        if (error == "slow_down")
            wait = std::min(wait + slow_down_step, max_poll_interval);
        else if (error == "authorization_pending")
            continue;
        else if (error == "expired_token")
            return fail(std::string(texts::code_expired));
        else if (error == "access_denied")
            return fail(std::string(texts::access_denied));
        else
            return fail(error);
    }
    // All 90 polls passed without a token.
    if (!token)
        return fail(std::string(texts::poll_timed_out));

    // TRY as a whole statement: g++ 12 does not destroy the members already
    // built when a TRY inside a brace initialiser returns early.
    auto login = TRY(read_login(*token));
    Account account{*token, std::move(login)};
    // The token is saved only after the login was read, so a stored account always has both
    // fields.
    auto stored = keychain::set(keychain_service, keychain_account, account_text(account));
    // Only a keychain that is not started passes on its own message; any other refusal gives
    // keychain_refused.
    if (!stored && stored.error().kind == keychain::Error::Kind::NotStarted)
        return fail(std::move(stored.error().message));
    if (!stored)
        return fail(std::string(texts::keychain_refused));
    // Only the login leaves this function; the token stays in the keychain.
    return account.login;
}

Result<std::optional<Account>> keychain_get()
{
    auto text = keychain::read(keychain_service, keychain_account);
    // The outer result fails when the keychain cannot be read. The inner value is empty when no
    // item exists.
    if (!text)
        return fail(std::string(texts::account_not_read) + text.error().message);
    if (!*text)
        return std::optional<Account>();
    // An item that does not parse as an account reads as none, not as a failure.
    return account_from_text(**text);
}

Result<void> disconnect()
{
    auto removed = keychain::remove(keychain_service, keychain_account);
    // The keychain's message is appended to account_kept, saying the token stayed.
    if (!removed)
        return fail(std::string(texts::account_kept) + removed.error().message);
    return {};
}

// ---- GitHub's hosts
// -------------------------------------------------------------

std::string web_url()
{
    return base_url(config::github_web, config::github_web_env);
}
std::string api_url()
{
    return base_url(config::github_api, config::github_api_env);
}

http::Headers api_headers(const std::string& token)
{
    return {{"Authorization", "Bearer " + token}, {"Accept", "application/vnd.github+json"}, {"User-Agent", "tallox"}};
}

std::string status_message(const http::Response& response)
{
    return service_error::words(response.status, response.body);
}

// ---- command handlers
// ---------------------------------------------------------

Result<json> start_device_command(app::App&, const json&)
{
    auto code = TRY(start_device());
    return json(to_json(code));
}

Result<json> finish_device_command(app::App&, const json& a)
{
    // The page passes back the deviceCode and interval it got from start_device_command.
    auto login = TRY(poll_token(args::text(a, "deviceCode"), args::u64(a, "interval")));
    return json(login);
}

Result<json> status_command(app::App&, const json&)
{
    auto account = TRY(keychain_get());
    // No stored account answers null, the page's "not connected".
    if (!account)
        return nullptr;
    return json(account->login);
}

Result<json> disconnect_command(app::App&, const json&)
{
    TRY(disconnect());
    // A successful removal answers null.
    return nullptr;
}

} // namespace github
