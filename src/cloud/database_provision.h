#pragma once

// Applies the schema the agent wrote ({workspace}/supabase/schema.sql) to the
// database of the project named by the app's SUPABASE_URL value, through the
// provider's management service, with the login token the provider's tool
// keeps in the login keychain.

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace provision {

struct ProvisionOutcome {
    bool applied = false;
    size_t statements = 0;
};
json to_json(const ProvisionOutcome& outcome);

// Pieces between semicolons that are not blank; semicolons in strings or
// comments split too.
size_t count_statements(std::string_view sql);

// The project reference of a project address ("https://REF.DOMAIN/any"), or
// none when the host does not end with the provider's project domain.
std::optional<std::string> reference_from_url(std::string_view url);

// The token from the keychain item's value: the value itself, or after the
// "go-keyring-base64:" prefix its base64 decoding. Empty when there is none.
Result<std::string> token_from_item(std::string_view value);

Result<ProvisionOutcome> provision(const app::App& app, const std::string& project_id);

} // namespace provision
