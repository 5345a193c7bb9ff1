#pragma once

// The one GitHub account the application is connected to: signing in with
// the OAuth device flow, and the account kept in the keychain (service
// "tallox-github", account "token"). Publishing a workspace with it is
// github_push's.
//
// The token lives only in the keychain; no message carries it.

#include "core/app.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"
#include "xcode/xcode_texts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace github {

namespace texts = xcode::texts;

// ---- records
// ------------------------------------------------------------------

// The start of a device flow as GitHub answers it.
struct DeviceCode {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    uint64_t interval = 0; // seconds
};
// Keys in the order user_code, verification_uri, device_code, interval.
json to_json(const DeviceCode& code);

// The stored connection.
struct Account {
    std::string token;
    std::string login;
};
// Compact, keys token then login: the keychain item's value.
std::string account_text(const Account& account);
// Both keys required, in any order.
std::optional<Account> account_from_text(std::string_view text);

// ---- sign-in and the stored account
// -------------------------------------------

// Asks GitHub's web host for a device code. Blocks for one web request.
Result<DeviceCode> start_device();

// Polls until the user approved the device code (at most 90 times, each after
// one wait of clocks::sleep_for of 5 to 60 seconds, and no longer than the
// code lives, the poll in flight included), reads the account's login and
// stores the account. Answers the login. Blocks for minutes; runs on a
// worker thread.
Result<std::string> poll_token(const std::string& device_code, uint64_t interval);

// The stored account; none when there is none or the item does not read as
// an account. A keychain that cannot be read is a failure naming it, never
// "not connected".
Result<std::optional<Account>> keychain_get();

// Removes the stored account; a missing one is fine. A removal the keychain
// refused is a failure saying the token stayed.
Result<void> disconnect();

// ---- GitHub's hosts
// -------------------------------------------------------------

// The web and API hosts' addresses without a trailing slash (a test points
// them at a fake through the environment).
std::string web_url();
std::string api_url();

// The headers of every API request made with the account's token.
http::Headers api_headers(const std::string& token);

// What GitHub said in an answer with an error status: its words, or the
// status's meaning (service_error::words).
std::string status_message(const http::Response& response);

// ---- command handlers
// ---------------------------------------------------------

Result<json> start_device_command(app::App& app, const json& args);
Result<json> finish_device_command(app::App& app, const json& args);
Result<json> status_command(app::App& app, const json& args);
Result<json> disconnect_command(app::App& app, const json& args);

} // namespace github
