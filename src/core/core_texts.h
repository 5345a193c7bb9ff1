#pragma once

// Every text of the application core that a user reads.

#include <string_view>

namespace core::texts {

// ---- settings and the project store -----------------------------------------

inline constexpr std::string_view no_data_dir = "Couldn't find the application data folder.";
inline constexpr std::string_view bad_project_id =
    "Invalid project id: use only lower-case letters, digits and hyphens.";
// A deleted project whose files could not all be removed: "The project was
// deleted, but some of its files could not be removed ({reason}). Tallox
// tries again at its next start." No path: where the files wait is ours.
inline constexpr std::string_view cant_remove_deleted =
    "The project was deleted, but some of its files could not be removed (";
inline constexpr std::string_view cant_remove_deleted_end = "). Tallox tries again at its next start.";

// ---- requirements check -----------------------------------------------------

inline constexpr std::string_view installed = "Installed.";
inline constexpr std::string_view req_xcode = "Xcode";
inline constexpr std::string_view req_xcode_missing =
    "Install Xcode from the App Store, then run `xcodebuild -runFirstLaunch` "
    "once.";
inline constexpr std::string_view req_agent = "AI agent";
inline constexpr std::string_view req_agent_found = "Ready — at least one agent is installed.";
inline constexpr std::string_view req_agent_missing =
    "Install Claude Code, Codex, or the Grok CLI (and sign in) — tallox uses "
    "it to write your app.";
inline constexpr std::string_view req_claude = "Claude Code";
inline constexpr std::string_view req_claude_missing = "Optional — install + sign in to build with Claude.";
inline constexpr std::string_view req_codex = "Codex CLI";
inline constexpr std::string_view req_codex_missing = "Optional — install + sign in to build with Codex.";
inline constexpr std::string_view req_grok = "Grok CLI";
inline constexpr std::string_view req_grok_missing = "Optional — install + sign in to build with Grok.";
inline constexpr std::string_view req_supabase = "Supabase CLI";
inline constexpr std::string_view req_supabase_missing =
    "Optional — needed to connect a Supabase database to a generated app.";
// A lookup that did not answer (past its time limit, or ended as the
// application closes), followed by the runner's words for it.
inline constexpr std::string_view tools_not_checked = "Couldn't check which tools are installed: ";

// ---- process runners
// ---------------------------------------------------------

// Appended to a streamed step's standard error when its budget ran out.
inline constexpr std::string_view step_ran_too_long = "\ntallox: this step ran past 20 minutes and was stopped.";
inline constexpr std::string_view step_over_budget = "step exceeded its time budget";
// Why a step did not start, or was ended, while the application closes.
inline constexpr std::string_view app_closing = "the application is closing";
// An async command for which the system had no thread left.
inline constexpr std::string_view no_thread = "The system has no thread left for this command. Try again.";

// ---- the shell
// ---------------------------------------------------------------

inline constexpr std::string_view restart_failed = "Couldn't restart Tallox.";
inline constexpr std::string_view link_not_allowed = "Only web, mail and phone links can be opened.";
inline constexpr std::string_view link_not_opened = "Couldn't open the link.";

// ---- projects, continued
// ------------------------------------------------------

inline constexpr std::string_view project_name_too_long = "This project name is too long. Use a shorter name.";

} // namespace core::texts
