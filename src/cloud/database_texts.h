#pragma once

// What the database features say to the user, word for word.
namespace supabase::texts {

// Followed by a line feed and the installation guide's address.
inline constexpr const char* cli_missing = "The Supabase CLI isn't installed. Install it, then try again:";
inline constexpr const char* cli_logged_out =
    "You're not logged in to the Supabase CLI. Run `supabase login` in your terminal, then try again.";
inline constexpr const char* cli_error = "Supabase CLI error: ";
inline constexpr const char* unreadable_projects = "Couldn't read your Supabase projects: ";
inline constexpr const char* unreadable_orgs = "Couldn't read your Supabase orgs: ";
inline constexpr const char* no_org = "No Supabase organization found for this account.";
inline constexpr const char* unreadable_created = "Couldn't read the new project: ";
inline constexpr const char* no_reference = "Supabase created the project but returned no reference.";

// A value handed to the tool that it would read as an option, or whose
// control characters could change what it prints.
inline constexpr const char* bad_name = "The project name can't start with \"-\" or contain control characters.";
inline constexpr const char* bad_reference =
    "The project reference can't start with \"-\" or contain control characters.";

} // namespace supabase::texts

namespace provision::texts {

inline constexpr const char* no_url = "Connect Supabase first — no project URL is set.";
inline constexpr const char* bad_url = "Couldn't read your Supabase project URL.";
inline constexpr const char* no_login =
    "Sign in to the Supabase CLI first: run `supabase login` in your terminal, then reconnect.";
inline constexpr const char* bad_token = "Couldn't read the Supabase token: ";
inline constexpr const char* empty_login =
    "Your Supabase CLI login looks empty. Run `supabase login` again, then reconnect.";
// Followed by the detail and ")".
inline constexpr const char* not_allowed = "The Supabase account in your CLI can't manage this project. Log in with "
                                           "the account that owns it (`supabase login`), then reconnect. (";
inline constexpr const char* setup_failed = "Supabase couldn't set up the database: ";

} // namespace provision::texts
