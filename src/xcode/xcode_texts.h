/*
 * Holds the build chain's user-visible texts and the markers matched in tool output, as
 * string_view constants grouped by feature. Some are compared against xcodebuild output rather
 * than shown. Several end in ": " or a space because a reason or a number is joined to them.
 */
#pragma once

// Every text of the Xcode build chain that a user reads.

#include <string_view>

namespace xcode::texts {

// ---- build output -----------------------------------------------------------

inline constexpr std::string_view build_succeeded_marker = "** BUILD SUCCEEDED **";
// Matched as a substring of any output line, and the lines after it are read as failed build steps
// until a blank line or a line starting with "(".
inline constexpr std::string_view failed_commands_heading = "The following build commands failed";

// ---- build and console logs -------------------------------------------------

// Why a stored distribution.json that parses is still unusable.
inline constexpr std::string_view not_a_distribution_record =
    "it is not a version, build and permissions record of the right types";
// Shown in place of the build log when none exists yet.
inline constexpr std::string_view no_build_log = "No build log yet — run a build first.";
// This and the next text cover an empty console capture, one for the simulator and one without
// naming a target.
inline constexpr std::string_view no_console_output =
    "No console output yet — run the app on the simulator and interact with "
    "it.";
inline constexpr std::string_view no_console_log = "No console output yet — run the app first.";
// Set before a log that is shown from partway through.
inline constexpr std::string_view log_truncated = "…(earlier output truncated — open in editor for the full log)…";

// ---- build, install and launch ----------------------------------------------

inline constexpr std::string_view phase_compiling = "Compiling…";
// Phase texts handed to the reporter before each device step.
inline constexpr std::string_view phase_installing_device = "Installing on device…";
inline constexpr std::string_view phase_launching_device = "Launching on device…";
// The reporter's phase text before the booted-simulator check.
inline constexpr std::string_view phase_launching_simulator = "Launching on simulator…";
// The runner's error is appended after this prefix.
inline constexpr std::string_view failed_to_spawn_xcodebuild = "failed to spawn xcodebuild: ";
// Used when the listing shows no "(Booted)" line or could not start at all.
inline constexpr std::string_view no_simulator_booted =
    "No simulator is booted. Open the Simulator (Xcode → Open Developer Tool → "
    "Simulator) or pick a "
    "device in tallox, then build again.";
// Returned before any work starts for a device target with an empty team.
inline constexpr std::string_view device_team_missing =
    "Pick a device signing team in Settings → Apple setup before building on a "
    "device.";
// The failed xcrun step's error text follows this prefix.
inline constexpr std::string_view simulator_install_failed = "Couldn't install the app on the simulator: ";
// Inserted first among a failed device build's errors when its log holds a signing marker.
inline constexpr std::string_view device_signing_not_ready =
    "Device signing isn't ready. 1) In Xcode → Settings → Accounts, sign in to "
    "the Apple ID you want to "
    "use and create an Apple Development certificate (its private key must "
    "live in this Mac's keychain) "
    "— or run the app once from Xcode so it sets the certificate up. 2) In "
    "tallox → Settings → Apple "
    "setup, pick that account under \"Device signing team\". Then build again.";

// ---- simulators and devices -------------------------------------------------

inline constexpr std::string_view simctl_not_started = "Couldn't run simctl — is Xcode installed? (";
// Texts for simulator listing and booting. The boot_not_started prefix is followed by a reason.
inline constexpr std::string_view simctl_list_failed =
    "Couldn't list simulators. Make sure Xcode and its command line tools are "
    "installed.";
inline constexpr std::string_view simctl_unexpected = "Unexpected simctl output.";
inline constexpr std::string_view boot_not_started = "Couldn't boot the simulator: ";
inline constexpr std::string_view boot_failed = "Couldn't boot that simulator.";

// ---- placeholder icon -------------------------------------------------------

inline constexpr std::string_view swift_not_started = "failed to run swift: ";
// Texts for the placeholder icon step.
inline constexpr std::string_view icon_generation_failed = "icon generation failed";

// ---- signing teams
// ------------------------------------------------------------

inline constexpr std::string_view security_not_started = "failed to run security: ";

// ---- distribution settings
// ----------------------------------------------------

inline constexpr std::string_view bad_version = "Use a version like 1.0 or 1.2.3 (numbers and dots only).";
// Texts about the distribution record's version and build values.
inline constexpr std::string_view bad_build = "The build number must be 1 or higher.";

// ---- readiness checklist
// ------------------------------------------------------

inline constexpr std::string_view check_team = "Signing team";
// The team row's detail texts: the ok text for an Ok row, and the missing text for a Fail row.
inline constexpr std::string_view check_team_ok = "Set in Apple setup.";
inline constexpr std::string_view check_team_missing = "Pick your Apple team in Settings — required to sign and ship.";
inline constexpr std::string_view check_key = "App Store API key";
// The key row's detail texts. Its missing case is only Warn.
inline constexpr std::string_view check_key_ok = "Set — uploads straight to TestFlight.";
inline constexpr std::string_view check_key_missing = "Optional: add it in Settings to upload without opening Xcode.";
inline constexpr std::string_view check_bundle_id = "Bundle ID";
inline constexpr std::string_view check_version = "Version & build";
inline constexpr std::string_view check_icon = "App icon";
// The icon row is Ok when AppIcon.png is present in the icon set, and Warn otherwise.
inline constexpr std::string_view check_icon_ok = "Present.";
inline constexpr std::string_view check_icon_missing = "Generated automatically on your next build or ship.";
inline constexpr std::string_view check_privacy = "Privacy manifest";
// The privacy row is Ok when PrivacyInfo.xcprivacy exists in the workspace's app folder, and Warn
// otherwise.
inline constexpr std::string_view check_privacy_ok = "Included (Apple requires it).";
inline constexpr std::string_view check_privacy_missing = "Missing — start a new project to include it automatically.";
inline constexpr std::string_view check_permissions = "Permissions";
inline constexpr std::string_view check_permissions_none = "No permission-gated APIs used.";
inline constexpr std::string_view check_permissions_one = "1 permission declared with a usage string.";
// Starts with a space because the count is placed before it.
inline constexpr std::string_view check_permissions_many = " permissions declared with usage strings.";

// ---- archive, export and upload
// -----------------------------------------------

inline constexpr std::string_view no_team = "Pick a signing team in Apple setup first.";
// Phase and result texts for archiving, exporting and uploading.
inline constexpr std::string_view phase_icon = "Preparing app icon…";
inline constexpr std::string_view phase_archiving = "Archiving (signing with your team)…";
inline constexpr std::string_view phase_exporting = "Exporting signed .ipa…";
inline constexpr std::string_view phase_ipa_ready = "Signed .ipa ready";
inline constexpr std::string_view phase_upload_key = "Uploading to TestFlight (API key)…";
inline constexpr std::string_view phase_upload_account = "Uploading to TestFlight (via your Xcode account)…";
inline constexpr std::string_view phase_uploaded = "Uploaded — processing in App Store Connect";
inline constexpr std::string_view uploaded = "Uploaded — your build is processing in TestFlight (App Store Connect).";
inline constexpr std::string_view xcodebuild_failed = "xcodebuild failed";
inline constexpr std::string_view no_ipa = "no .ipa was produced";

// ---- GitHub
// ------------------------------------------------------------------

inline constexpr std::string_view event = "tallox-github";
// State words for a push, kept short as values rather than sentences.
inline constexpr std::string_view state_pushing = "pushing";
inline constexpr std::string_view state_synced = "synced";
inline constexpr std::string_view state_error = "error";
// Messages for the authorization and connection steps.
inline constexpr std::string_view code_expired = "The code expired — try connecting again.";
inline constexpr std::string_view access_denied = "Authorization was cancelled.";
inline constexpr std::string_view poll_timed_out = "Timed out waiting for GitHub authorization.";
inline constexpr std::string_view no_login = "Couldn't read your GitHub username.";
inline constexpr std::string_view keychain_refused = "Couldn't save the GitHub token to the Keychain.";
inline constexpr std::string_view not_connected = "Connect GitHub first.";
inline constexpr std::string_view no_workspace = "No code to save yet — build the app first.";
// Default texts used for saving and for a new repository.
inline constexpr std::string_view manual_push_message = "Save from tallox";
inline constexpr std::string_view default_title = "Update app";
inline constexpr std::string_view default_repo_name = "tallox-app";
inline constexpr std::string_view repo_description = "Built with tallox";
// The account's keychain item: followed by the keychain's own words.
inline constexpr std::string_view account_not_read = "Couldn't read the GitHub account from the Keychain: ";
// Followed by the keychain's own words.
inline constexpr std::string_view account_kept = "Couldn't disconnect GitHub — the token is still in the Keychain: ";
// Followed by why, in a sentence of its own.
inline constexpr std::string_view repo_file_not_read = "Couldn't read github-repo.txt in the project folder: ";

// ---- signing identities
// -------------------------------------------------------

// Followed by the keychain's own words.
inline constexpr std::string_view identities_not_read = "Couldn't read the signing identities from the Keychain: ";

} // namespace xcode::texts
