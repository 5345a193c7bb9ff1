#pragma once

// Every text of the agent engine, the rules files and the environment values
// that a user (or the agent) reads. "{}" marks where texts::fill puts a value.

#include <initializer_list>
#include <string>
#include <string_view>

namespace agent::texts {

// ---- agent runs -------------------------------------------------------------

inline constexpr std::string_view spawn_failed = "failed to spawn {}: {}";
inline constexpr std::string_view run_failed = "{} failed: {}";
inline constexpr std::string_view setup_failed =
    "{} isn't fully set up yet — it's missing some configuration (sign-in / "
    "API key, or folder "
    "trust). Finish the setup by following its docs, then try "
    "again:\n{}\n\nDetails: {}";
inline constexpr std::string_view retrying = "{} is temporarily unavailable — retrying in {}s ({}/{})";
inline constexpr std::string_view claude_failed = "claude failed";
inline constexpr std::string_view grok_failed = "grok failed";
inline constexpr std::string_view grok_stopped = "Grok stopped: {}";

// ---- the live log -----------------------------------------------------------

inline constexpr std::string_view writing_file = "Writing {}";
inline constexpr std::string_view editing_file = "Editing {}";
inline constexpr std::string_view reading_file = "Reading {}";
inline constexpr std::string_view tool_on_file = "{} {}";
inline constexpr std::string_view using_tool = "Using {}";
inline constexpr std::string_view a_tool = "a tool";

// ---- refused input ----------------------------------------------------------

// A model name is passed after --model; one that looks like an option, or
// that holds control characters, would change what the agent is told to do.
inline constexpr std::string_view bad_model = "The model name can't start with \"-\" or contain control characters.";
// Linux refuses a single program argument of 128 KiB or more.
inline constexpr std::string_view prompt_too_long =
    "The request is too long to hand to the agent. Shorten it and try again.";

// ---- environment values -----------------------------------------------------

inline constexpr std::string_view security_not_started = "failed to run security: {}";
inline constexpr std::string_view keychain_write_failed = "keychain write failed: {}";
// The keychain tool takes the value as a program argument, which ends at a
// NUL: the value would be stored cut.
inline constexpr std::string_view env_nul = "An environment value can't contain a NUL character.";
inline constexpr std::string_view env_keys_not_a_list = "it is not a list of names";
inline constexpr std::string_view env_value_unreadable = "the value of {} could not be read from the keychain";
inline constexpr std::string_view env_value_not_read = "Couldn't read the value of {} from the keychain: {}";

// ---- agent rules ------------------------------------------------------------

// Written as CLAUDE.md and AGENTS.md into the workspace for each run.
inline constexpr std::string_view rules =
    R"rules(# Agent Rules — building an iOS app inside tallox

You're editing a native iOS SwiftUI app inside tallox. Build something a real person would happily
ship to the App Store — polished, native, and complete. Follow these rules strictly.

## Project
- Xcode project: `TalloxApp.xcodeproj`. Entry: `TalloxApp/TalloxApp.swift`. Main view: `TalloxApp/ContentView.swift`.
- Edit only files inside this project. Do not change the project structure or the bundle identifier.
- The app's display name is given in the per-turn task as `App: <name>`. Use that name wherever the UI shows the app's name.
- Add new Swift files freely under `TalloxApp/` (any file in that folder and its subfolders is compiled automatically — never edit the `.pbxproj`).
- Starter provided: `Theme.swift` (design tokens) and reusable components in `Views/Components/` (`PrimaryButton`, `CardView`). Reuse and extend these — don't reinvent them.

## Environment
- Xcode 26, Swift 6 language mode, deployment target iOS 26, Simulator runtime iOS 26.
- Use modern SwiftUI / Swift 6 APIs with confidence. Older APIs that still work are fine too.

## Build
- You may run `xcodebuild` yourself (pre-approved). Build for the iOS Simulator before finishing to confirm it compiles.
- Compile only. Do not install, launch, or run the app, do not boot a simulator, and do not use `simctl`. tallox installs and runs the app with the right name and bundle id.

## Reply
- When done, reply with only a short, plain description of what changed for the user, in English. Do not mention building, compiling, the Simulator, `simctl`, or these instructions.

## Architecture
- MVVM. Views are declarative and dumb; ViewModels (`@Observable`, `@MainActor`) own state and business logic. Never put business logic in a View `body`.
- Organize files into folders: `Models/`, `Views/`, `ViewModels/`, `Services/`. One responsibility per type.
- Keep files small (aim ~200 lines) and functions short. When a view grows, extract subviews and reusable components — don't let one file balloon.
- Prefer composition over inheritance. Choose the simplest design that works; over-engineering is the default failure mode of AI-generated code.

## Design — make it look native and polished (this is what users judge first)
- Follow Apple's Human Interface Guidelines. It must feel like a first-party iOS app, not a generic template.
- Navigation: use `NavigationStack`, and `TabView` for multi-section apps. Every screen has a clear title and a sensible hierarchy; use large titles where appropriate.
- Use the system design language: SF Symbols for icons, system colors and materials (`.background`, `.regularMaterial`, `.thinMaterial`), system text styles (`.font(.title/.headline/.body)`), and standard control styles.
- Spacing and rhythm: consistent padding, generous whitespace, aligned elements. Don't cram. Use `Spacer`, `padding`, `List`/`LazyVStack` idiomatically.
- Support Dark Mode automatically — use semantic/system colors, never hardcoded black or white. Respect Dynamic Type (scalable fonts), safe areas, and the keyboard.
- Add tasteful polish where it fits: smooth `.animation`/transitions on state changes, SF Symbol effects, and haptics (`.sensoryFeedback`) on key actions.
- Use the provided `Theme` (spacing, radius, colors) and extend it in one place — no scattered magic numbers or ad-hoc colors.

## Every screen is complete
- Handle all states: loading (a progress indicator), empty (a friendly empty-state with an icon + hint), and error (a clear message + a retry). Never leave a blank screen.
- No dead ends: every button does something real; every navigation leads somewhere real.
- Seed the app with realistic sample content so it feels alive on first launch — never lorem ipsum or "Item 1, Item 2".
- Persist user data so it survives relaunch: `@AppStorage` for simple preferences, SwiftData for collections.

## Accessibility
- Label interactive controls and meaningful images (`.accessibilityLabel`). Keep tap targets at least 44×44pt and ensure text has sufficient contrast.

## SwiftUI Previews
- Every view file includes a `#Preview` that compiles and renders with mock/stub data. A broken preview is a build error, not a cosmetic issue.

## Code style
- Clean, expressive, self-documenting names so comments are rarely needed. Comments explain WHY, never WHAT.
- English only — no Portuguese (or any non-English) words in code, comments, or identifiers.

## Security & App Store compliance
- No hardcoded secrets, API keys, or tokens in source — read them from the provided `Env.swift`. Never log or print secrets, tokens, or personal data.
- Store credentials, tokens, and sensitive data in the Keychain — never in `UserDefaults`/`@AppStorage`, plists, or plaintext files.
- Network calls are HTTPS only. Do not disable App Transport Security or add `NSAllowsArbitraryLoads`.
- Validate and sanitize all external input (network responses, deep links, user text). Build URLs and queries safely; never inject untrusted input into a `WebView` or a shell.
- Least privilege: request only the permissions the feature actually needs, and give every `NS*UsageDescription` a clear, honest purpose string (the App Store rejects missing or vague ones). Add only the entitlements you use.
- Include a `PrivacyInfo.xcprivacy` manifest declaring data use and any required-reason API — Apple requires it for App Store submission.
- Prefer the Swift standard library and Apple frameworks; avoid unnecessary third-party dependencies (a smaller attack surface).
)rules";

// Puts each value in place of the next "{}" of the template, left to right.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> values);

// ---- code view
// ---------------------------------------------------------------

inline constexpr std::string_view outside = "Path is outside the project.";
inline constexpr std::string_view hidden = "This file is hidden.";
inline constexpr std::string_view read_only = "This file is read-only.";
inline constexpr std::string_view binary = "Binary file — can't preview.";
inline constexpr std::string_view too_large = "File is too large to preview.";

// ---- environment values, continued
// ----------------------------------------------------

// Why a value was not removed; the page (or a sync) says what was not done.
inline constexpr std::string_view env_value_kept = "The keychain didn't delete {} ({}).";
inline constexpr std::string_view env_list_not_restored = " Its name could not be put back in env.json: {}";
// A value the keychain did not store, whose new name stayed in the list.
inline constexpr std::string_view env_name_not_taken_out = " Its name could not be taken out of env.json again: {}";
// A keychain run that ended without an answer (past its limit, or killed),
// after which the keychain could not say what it holds (or, in a sync that
// found it hung, was not asked): the change stays noted, and the next read
// of the values finishes it.
inline constexpr std::string_view env_set_unanswered = "The keychain didn't answer whether it stored {} ({}).";
inline constexpr std::string_view env_delete_unanswered = "The keychain didn't answer whether it deleted {} ({}).";
inline constexpr std::string_view env_not_said_again = " Asked again, it didn't say either ({}).";
inline constexpr std::string_view env_set_looked_at_later =
    " Tallox looks again the next time it reads this project's values.";
inline constexpr std::string_view env_delete_finished_later =
    " Tallox finishes the removal the next time it reads this project's values.";
// A change an earlier command left unfinished (the application was ended
// during it) that the keychain cannot finish now.
inline constexpr std::string_view env_change_unfinished =
    "Couldn't finish an earlier change to {} in the keychain ({}). Try again.";
inline constexpr std::string_view env_change_damaged = "it does not name a change of a value";
// Another change or read of the same project's values held them for longer
// than one keychain run may take.
inline constexpr std::string_view env_busy =
    "Another change to this project's environment values is still waiting for the keychain. Try again.";

} // namespace agent::texts
