#pragma once

#include "core/proc.h"
#include "core/progress.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "xcode/ios_build.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Build, install and launch: the one operation that turns a workspace into a
// running app. Everything it writes lies in {workspace}/.tallox-build.
namespace ios {

// Where a build runs: the booted simulator, or a connected device with the
// team that signs for it.
struct Target {
    enum class Kind { Simulator, Device };
    Kind kind = Kind::Simulator;
    std::string udid; // Device: the identifier the device tools print
    std::string team; // Device: the signing team id

    static Target simulator() { return {}; }
    static Target device(std::string udid, std::string team)
    {
        return {Kind::Device, std::move(udid), std::move(team)};
    }
};

// The answer of one build-and-run.
struct RunResult {
    build::BuildReport report;
    std::string log; // xcodebuild's standard output, then its standard error
    std::optional<std::string> launch_error;
    uint64_t duration_ms = 0; // from the start of xcodebuild to the end of the launch step
    bool launched = false;
};

// {"report", "duration_ms", "launched", "launch_error" (text or null), "log"};
// texts that are not UTF-8 get U+FFFD in place of their bad bytes.
json to_json(const RunResult& result);

// The template's own bundle id; a simulator install of it is removed before
// another app is installed.
inline constexpr const char* template_bundle_id = "com.norvadyn.tallox.hello";

// Budgets and waits. Production uses the defaults; tests shrink them.
struct BuildTiming {
    proc::StreamTiming xcodebuild;                               // 20 minutes, registered for Stop
    std::chrono::milliseconds xcrun_budget = proc::xcrun_budget; // each install and launch step
    std::chrono::milliseconds launch_budget = proc::launch_capture_budget;
    std::chrono::milliseconds thumbnail_delay = std::chrono::seconds(2);
    std::chrono::milliseconds poll_interval{50}; // of the bounded steps
};

struct BuildOptions {
    BuildTiming timing;
    // Starts the delayed screenshot after a successful simulator launch;
    // capture_thumbnail on `background` unless a test records the call.
    std::function<void(const std::filesystem::path& png, std::chrono::milliseconds delay)> start_thumbnail;
    // Owns the screenshot's thread (the App's task group); none: no screenshot.
    tasks::Group* background = nullptr;
};

// Builds the workspace for `target`, keeps the log in build.log and, when the
// build succeeded, installs and launches the app. Fails only when xcodebuild
// cannot be started (nothing is written then) or for a device target without
// a team (nothing starts); a failed, stopped or timed-out build is a
// RunResult with outcome failed. Blocks for the whole build; call it on a
// worker thread. The reporter gets the phases and the live log.
Result<RunResult> build_workspace(const std::filesystem::path& workspace, const std::string& bundle_id,
                                  const std::string& display_name, const Target& target,
                                  progress::SharedReporter reporter, const BuildOptions& options = {});

// `xcrun ARGS...` under the bounded runner; a failure names the step:
// "xcrun [\"simctl\", ...] failed" or "xcrun [...] " and the runner's error.
Result<void> run_xcrun(const std::vector<std::string>& args, std::chrono::milliseconds budget = proc::xcrun_budget,
                       std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));

// The arguments in debug notation: ["a", "b\"c"], each quoted, with quotes,
// backslashes and control characters escaped.
std::string debug_list(const std::vector<std::string>& args);

namespace simulator {
// "simctl", "install", SIMULATOR, APP
std::vector<std::string> install_args(const std::string& simulator, const std::string& app_path);
} // namespace simulator

namespace console {
// Launches the installed app on the booted simulator with its standard
// output and error going to fresh console-stdout.log and console.log; true
// when the launch command exited successfully.
bool launch_with_capture(const std::filesystem::path& workspace, const std::string& bundle_id,
                         std::chrono::milliseconds budget = proc::launch_capture_budget,
                         std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));
} // namespace console

// Starts a task of `owner` that waits `delay` (less when the group stops
// first, and then takes no screenshot), then saves a screenshot of the
// booted simulator to `png`; returns at once. Failures are silent.
void capture_thumbnail(tasks::Group& owner, const std::filesystem::path& png,
                       std::chrono::milliseconds delay = std::chrono::seconds(2));

} // namespace ios
