#pragma once

// The user's own projects at the database provider, through its command-line
// tool `supabase` (the user's install, found on PATH, logged in by the user).
// Nothing is kept between calls. Every call blocks until the tool ends.

#include "platform/json.h"
#include "platform/result.h"

#include <string>
#include <vector>

namespace database {

// One of the user's projects.
struct SupabaseProject {
    std::string reference;
    std::string name;
};
json to_json(const SupabaseProject& project);

// A project's address and the client key chosen for the app (empty when the
// tool lists none that may be used).
struct SupabaseCreds {
    std::string url;
    std::string anonKey;
};
json to_json(const SupabaseCreds& creds);

// A project just made, with the database password generated for it.
struct NewProject {
    std::string url;
    std::string anonKey; // empty when no key arrived in time
    std::string dbPassword;
};
json to_json(const NewProject& project);

// One element of the tool's key listing.
struct CliApiKey {
    std::string name;
    std::string api_key; // empty when the tool gives none
};

// Runs the tool with these arguments (no shell, no input, no time limit) and
// answers its standard output, or the message for its failure.
Result<std::string> run(const std::vector<std::string>& args);

// "https://{reference}.{project domain}"
std::string project_url(const std::string& reference);

// The key for the app: the first non-empty "anon", else the first non-empty
// "publishable", else the first non-empty key of any name. A server-side key
// (named service_role or secret, or an sb_secret_ value) is never chosen.
std::string choose_key(const std::vector<CliApiKey>& keys);

// 36 lower-case hex digits from 18 bytes of /dev/urandom.
Result<std::string> new_db_password();

Result<std::vector<SupabaseProject>> list_projects();
Result<SupabaseCreds> fetch_keys(const std::string& reference);
// Creates the project in the first organisation the tool lists, then asks
// for its key up to 18 times, 5 seconds apart (clocks::sleep_for).
Result<NewProject> create_project(const std::string& name);

} // namespace database
