#pragma once

#include <string_view>

// What the database features say to the user, word for word.
namespace database::texts {

// Followed by a line feed and the installation guide's address.
inline constexpr std::string_view cli_missing = "The Supabase CLI isn't installed. Install it, then try again:";
inline constexpr std::string_view cli_timed_out =
    "The Supabase CLI didn't answer within two minutes and was stopped. Try again.";
inline constexpr std::string_view cli_logged_out =
    "You're not logged in to the Supabase CLI. Run `supabase login` in your terminal, then try again.";
inline constexpr std::string_view cli_error = "Supabase CLI error: ";
inline constexpr std::string_view unreadable_projects = "Couldn't read your Supabase projects: ";
inline constexpr std::string_view unreadable_orgs = "Couldn't read your Supabase orgs: ";
inline constexpr std::string_view no_org = "No Supabase organization found for this account.";
inline constexpr std::string_view unreadable_created = "Couldn't read the new project: ";
inline constexpr std::string_view no_reference = "Supabase created the project but returned no reference.";

// A value handed to the tool that it would read as an option, or whose
// control characters could change what it prints.
inline constexpr std::string_view bad_name = "The project name can't start with \"-\" or contain control characters.";
inline constexpr std::string_view bad_reference =
    "The project reference can't start with \"-\" or contain control characters.";

} // namespace database::texts

namespace provision::texts {

inline constexpr std::string_view no_url = "Connect Supabase first — no project URL is set.";
inline constexpr std::string_view bad_url = "Couldn't read your Supabase project URL.";
inline constexpr std::string_view no_login =
    "Sign in to the Supabase CLI first: run `supabase login` in your terminal, then reconnect.";
inline constexpr std::string_view bad_token = "Couldn't read the Supabase token: ";
inline constexpr std::string_view empty_login =
    "Your Supabase CLI login looks empty. Run `supabase login` again, then reconnect.";
// Followed by the detail and ")".
inline constexpr std::string_view not_allowed =
    "The Supabase account in your CLI can't manage this project. Log in with "
    "the account that owns it (`supabase login`), then reconnect. (";
inline constexpr std::string_view setup_failed = "Supabase couldn't set up the database: ";
// Followed by why, in a sentence of its own.
inline constexpr std::string_view schema_not_read = "Couldn't read supabase/schema.sql in the workspace: ";
// Followed by the keychain's own words.
inline constexpr std::string_view login_not_read = "Couldn't read the Supabase CLI login from the Keychain: ";

} // namespace provision::texts
