#pragma once

// Every text of generation, build repair and planning that the user or the
// agent reads. "{}" marks where agent::texts::fill puts a value.

#include <array>
#include <string_view>

namespace generate::texts {

// ---- prompts ----------------------------------------------------------------

// The project's name, then the task text.
inline constexpr std::string_view build_prompt =
    "App: {}\nTask: {}\n\nEdit the Swift to fulfill the task, following the "
    "project's rules.";

// The project's name, then the integration request.
inline constexpr std::string_view integration_prompt =
    "App: {}\nIntegration: {}\n\nYou may add a Swift Package dependency (pin "
    "an exact version) for this "
    "integration. Put new Swift files in TalloxApp/. Don't redesign the "
    "existing UI. Otherwise follow the "
    "project's rules.";

// Appended after a line feed when the project has environment values: the
// names joined by ", ".
inline constexpr std::string_view env_line = "Environment values are available at runtime via Env.get(\"KEY\"). "
                                             "Available keys: {}.";
inline constexpr std::string_view env_key_separator = ", ";

// The error lines joined by line feeds.
inline constexpr std::string_view repair_prompt =
    "The previous edits don't compile. Fix the Swift so it builds for the iOS "
    "Simulator.\n\nErrors:\n{}";

// The request text, then the stored files' paths joined by ", ".
inline constexpr std::string_view attachments = "{}\n\nThe user attached file(s) for reference — open and use them to "
                                                "inform the change: {}";
inline constexpr std::string_view attachment_separator = ", ";

// The project's name, then the user's brief.
inline constexpr std::string_view planning_prompt =
    "You are about to build an iOS SwiftUI app called \"{}\". The user's "
    "brief: {}\n"
    "Ask 3 to 5 short clarifying questions that most change how you'd build it "
    "— think screens, data to "
    "store, key behaviors, and visual style. For each question offer 2 to 4 "
    "likely answer options the user "
    "can pick from. Do NOT write or edit any files. Respond with ONLY a JSON "
    "array, no prose and no code "
    "fences, shaped like: "
    "[{\"question\":\"...\",\"options\":[\"...\",\"...\"]}]";

// ---- phases -----------------------------------------------------------------

inline constexpr std::string_view phase_writing = "Writing your app…";
inline constexpr std::string_view phase_integrating = "Setting up the integration…";
// The round, then the most rounds.
inline constexpr std::string_view phase_repairing = "Fixing build ({}/{})…";
inline constexpr std::string_view phase_planning = "Thinking about your app…";

// ---- notes appended to the summary
// -------------------------------------------

inline constexpr std::string_view dependency_note =
    "⚠️ A dependency didn't compile with your current Xcode toolchain — that "
    "error is inside a third-party "
    "package, not your app code, so editing the app can't fix it. Use a "
    "compatible version of that SDK (or "
    "remove it).";
// Followed by the launch error.
inline constexpr std::string_view launch_note = "✅ Your app built successfully, but tallox couldn't run it: ";
inline constexpr std::string_view note_separator = "\n\n";

// Summary lines holding any of these (lower-cased) talk about the build and
// launch that tallox does itself; the user never asked about them.
inline constexpr std::array<std::string_view, 6> summary_noise = {
    "simctl", "build only", "install/launch", "no install", "compiles for the simulator", "compiles for simulator"};

// ---- messages ---------------------------------------------------------------

inline constexpr std::string_view no_device_team =
    "Pick a device signing team in Settings → Apple setup before building on a "
    "device.";
inline constexpr std::string_view no_build_log = "No build log to fix from — run a build first.";
inline constexpr std::string_view no_errors_to_fix = "The last build log doesn't show any errors to fix.";
// Stop was pressed after the agent finished and before the build started.
inline constexpr std::string_view build_stopped = "Build stopped.";
// The position of the image in the list, then what is wrong with it.
inline constexpr std::string_view bad_image = "Couldn't read attached image {}: {}";
inline constexpr std::string_view image_shape = "expected an object with \"name\" and \"data\", or a pair of texts";
inline constexpr std::string_view image_missing_key = "missing \"{}\"";
inline constexpr std::string_view image_not_text = "\"{}\" must be text";

} // namespace generate::texts
