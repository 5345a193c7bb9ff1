/*
 * Runs one build-and-run of a workspace. build_workspace checks the target, makes sure the build
 * folder is a real folder beneath the workspace, places the placeholder icon, runs xcodebuild with
 * its output streamed, then parses the log and stores it in the build folder. Only a build whose
 * report says succeeded goes on to install and launch, through devicectl for a device or simctl
 * for the booted simulator. Both launch paths write into the same RunResult, and its launch_error
 * is then passed on to the reporter. The xcrun helpers run each step under a time budget and name
 * the failed step in their error text.
 */
#include "xcode/ios.h"

#include "core/project.h"
#include "platform/beneath.h"
#include "platform/clocks.h"
#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "xcode/build_logs.h"
#include "xcode/icon.h"
#include "xcode/xcode_texts.h"

#include <system_error>
#include <thread>

namespace ios {

namespace texts = xcode::texts;
namespace stdfs = std::filesystem;

namespace {

// Texts in a device build's log that mean signing is not set up.
constexpr std::string_view signing_markers[] = {
    "No signing certificate", "private key", "Revoke certificate", "doesn't include a signing certificate",
    "No profiles for",
};

// This only joins a path. It neither creates nor checks the folder; open_build_folder does that.
stdfs::path build_folder(const stdfs::path& workspace)
{
    return workspace / project::build_folder_name;
}

// The build folder, made beneath the workspace without following links, so a
// link planted at its name never sends our logs elsewhere.
Result<beneath::Fd> open_build_folder(const stdfs::path& workspace)
{
    // TRY returns the error at once if the workspace root cannot be opened, and make_dirs then
    // works relative to that handle rather than to a path.
    auto root = TRY(beneath::open_root(workspace));
    return beneath::make_dirs(root, project::build_folder_name);
}

// This is a plain substring search with no line context. A log holding "No profiles for" anywhere
// answers true, even when that text sits inside an unrelated line.
bool mentions_signing(const std::string& log)
{
    for (auto marker : signing_markers)
        if (log.find(marker) != std::string::npos)
            return true;
    return false;
}

// A null reporter is allowed and the phase is then dropped, so callers may pass an empty
// SharedReporter.
void phase(const progress::SharedReporter& reporter, std::string_view text)
{
    if (reporter)
        reporter->phase(std::string(text));
}

// Step 10: install and launch on a connected device. Nothing is captured.
void run_on_device(const build::BuildConfig& config, const Target& target, const progress::SharedReporter& reporter,
                   const BuildTiming& timing, RunResult& result)
{
    phase(reporter, texts::phase_installing_device);
    auto app = build::path_text(build::product_app_path(config));
    // The device is addressed by target.udid. If the install fails, the function stops here with
    // launched still false and the xcrun error text as launch_error.
    auto installed = run_xcrun({"devicectl", "device", "install", "app", "--device", target.udid, app},
                               timing.xcrun_budget, timing.poll_interval);
    if (!installed) {
        result.launch_error = installed.error();
        return;
    }
    phase(reporter, texts::phase_launching_device);
    // The launch goes by bundle id rather than by path, so it only makes sense after a successful
    // install.
    auto launched = run_xcrun({"devicectl", "device", "process", "launch", "--device", target.udid, config.bundle_id},
                              timing.xcrun_budget, timing.poll_interval);
    if (!launched)
        result.launch_error = launched.error();
    else
        result.launched = true;
}

// Step 11: install and launch on the booted simulator, with its console
// captured and a thumbnail taken a moment later.
void run_on_simulator(const stdfs::path& workspace, const build::BuildConfig& config,
                      const progress::SharedReporter& reporter, const BuildOptions& options, RunResult& result)
{
    const auto& timing = options.timing;
    phase(reporter, texts::phase_launching_simulator);

    auto booted = process::run({"xcrun", "simctl", "list", "devices", "booted"});
    // A listing that did not answer says so, not that none is booted.
    if (!booted && booted.error().kind != process::Error::Kind::NotStarted) {
        result.launch_error = booted.error().message;
        return;
    }
    // A listing that never started lands here as well, so it is reported as no simulator booted
    // rather than with its own error. Only the text "(Booted)" in the listing's output counts as a
    // running simulator.
    if (!booted || booted->out.find("(Booted)") == std::string::npos) {
        result.launch_error = std::string(texts::no_simulator_booted);
        return;
    }

    auto app = build::path_text(build::product_app_path(config));
    // When the build's bundle id differs from the template's, an installed copy of the template
    // app is removed first. Its result is ignored, so a failure here, such as when no copy is
    // installed, changes nothing.
    if (config.bundle_id != template_bundle_id)
        (void)run_xcrun({"simctl", "uninstall", "booted", template_bundle_id}, timing.xcrun_budget,
                        timing.poll_interval);

    if (auto installed = run_xcrun(simulator::install_args("booted", app), timing.xcrun_budget, timing.poll_interval);
        !installed) {
        result.launch_error = std::string(texts::simulator_install_failed) + installed.error();
        return;
    }

    // A failed launch returns with launched false and launch_error unset, so no message reaches
    // the reporter.
    if (!console::launch_with_capture(workspace, config.bundle_id, timing.launch_budget, timing.poll_interval))
        return; // the launch command's own failure is no launch error
    result.launched = true;
    auto png = build_folder(workspace) / build_logs::thumbnail_name;
    // start_thumbnail takes precedence over background. When neither is set, no screenshot is
    // taken, and launched stays true either way.
    if (options.start_thumbnail)
        options.start_thumbnail(png, timing.thumbnail_delay);
    else if (options.background)
        capture_thumbnail(*options.background, png, timing.thumbnail_delay);
}

} // namespace

json to_json(const RunResult& r)
{
    // An absent launch_error becomes JSON null, and every text field passes through utf8::lossy.
    return json{
        {"report", build::to_json(r.report)},
        {"duration_ms", r.duration_ms},
        {"launched", r.launched},
        {"launch_error", r.launch_error ? json(utf8::lossy(*r.launch_error)) : json(nullptr)},
        {"log", utf8::lossy(r.log)},
    };
}

std::string debug_list(const std::vector<std::string>& args)
{
    std::string out = "[";
    // A separator goes before every element except the first. {"simctl", "list"} gives ["simctl",
    // "list"], and an empty list gives [].
    for (size_t i = 0; i < args.size(); ++i)
        out += (i ? ", " : "") + escape::debug_quoted(args[i]);
    return out + "]";
}

Result<void> run_xcrun(const std::vector<std::string>& args, std::chrono::milliseconds budget,
                       std::chrono::milliseconds poll_interval)
{
    proc::Command command;
    command.argv = {"xcrun"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto status = proc::run_bounded(command, budget, poll_interval);
    // A run that could not complete carries the runner's own error text, while a nonzero exit only
    // says failed.
    if (!status)
        return fail("xcrun " + debug_list(args) + " " + status.error());
    if (!status->success())
        return fail("xcrun " + debug_list(args) + " failed");
    return {};
}

namespace simulator {

std::vector<std::string> install_args(const std::string& simulator, const std::string& app_path)
{
    return {"simctl", "install", simulator, app_path};
}

} // namespace simulator

namespace console {

bool launch_with_capture(const stdfs::path& workspace, const std::string& bundle_id, std::chrono::milliseconds budget,
                         std::chrono::milliseconds poll_interval)
{
    // dir supplies the absolute paths that simctl is given. opened is the checked handle through
    // which the files are written.
    const auto dir = build_folder(workspace);
    auto opened = open_build_folder(workspace);
    // If the folder cannot be opened beneath the workspace, nothing is launched.
    if (!opened)
        return false;
    // Both log files are emptied before the launch so that an earlier session's output never shows
    // up as this run's. A failure to empty them is ignored and the launch goes ahead.
    const auto out = dir / build_logs::console_stdout_name;
    const auto err = dir / build_logs::console_log_name;
    (void)beneath::write_atomic(*opened, out.filename().string(), "");
    (void)beneath::write_atomic(*opened, err.filename().string(), "");

    proc::Command command;
    command.argv = {"xcrun",
                    "simctl",
                    "launch",
                    "--terminate-running-process",
                    "--stdout=" + build::path_text(out),
                    "--stderr=" + build::path_text(err),
                    "booted",
                    bundle_id};
    // The simulator hands SIMCTL_CHILD_* to the app; unbuffered, its output
    // reaches the logs as it is printed.
    command.env = {{"SIMCTL_CHILD_NSUnbufferedIO", "YES"}};
    auto status = proc::run_bounded(command, budget, poll_interval);
    // True only when the run finished within its budget and exited with success.
    return status && status->success();
}

} // namespace console

void capture_thumbnail(tasks::Group& owner, const stdfs::path& png, std::chrono::milliseconds delay)
{
    // Without a thread the build's result is complete all the same.
    (void)owner.spawn([&owner, png, delay] {
        if (owner.wait_for(delay))
            (void)process::run({"xcrun", "simctl", "io", "booted", "screenshot", png.string()});
    });
}

Result<RunResult> build_workspace(const stdfs::path& workspace, const std::string& bundle_id,
                                  const std::string& display_name, const Target& target,
                                  progress::SharedReporter reporter, const BuildOptions& options)
{
    const bool device = target.kind == Target::Kind::Device;
    // A device build without a team fails before anything is written or started.
    if (device && target.team.empty())
        return fail(std::string(texts::device_team_missing));

    // xcodebuild and simctl are given paths in the build folder: it must be
    // a real folder of the workspace, never a link that sends them outside.
    TRY(open_build_folder(workspace));
    const auto project = workspace / "TalloxApp.xcodeproj";
    const auto folder = build_folder(workspace);
    // Device products go under folder/dd as derived data, and simulator products go straight into
    // folder/Products; product_app_path follows the same split.
    auto config = device
        ? build::BuildConfig::device_debug(project, "TalloxApp", folder / "dd", bundle_id, display_name, target.team)
        : build::BuildConfig::simulator_debug(project, "TalloxApp", folder / "Products", bundle_id, display_name);

    (void)icon::ensure_icon(workspace, display_name);

    phase(reporter, texts::phase_compiling);
    // The clock starts after the icon step, so duration_ms covers xcodebuild and the launch steps
    // but not the icon drawing.
    const auto started = std::chrono::steady_clock::now();

    proc::Command command;
    command.argv = {"xcodebuild"};
    for (auto& arg : build::xcodebuild_args(config))
        command.argv.push_back(arg);
    auto run = proc::run_streaming(command, reporter, proc::build_log_filter, options.timing.xcodebuild);
    // Only a failure to start xcodebuild is an error of this call. A failed or stopped build still
    // returns its output and is reported through the parsed report.
    if (!run)
        return fail(std::string(texts::failed_to_spawn_xcodebuild) + run.error());

    RunResult result;
    // Standard output comes first with standard error appended, and the parser reads them as one
    // text.
    result.log = std::move(run->out);
    result.log += run->err;
    result.report = build::parse_build_output(result.log);

    // build.log is written only if the folder still opens beneath the workspace, and a failed
    // write does not change the result.
    if (auto opened = open_build_folder(workspace))
        (void)beneath::write_atomic(*opened, std::string(build_logs::build_log_name), result.log);

    const bool succeeded = result.report.outcome == build::BuildOutcome::Succeeded;
    // The signing hint is placed ahead of the parsed errors, and only for a failed device build
    // whose log holds a signing marker.
    if (device && !succeeded && mentions_signing(result.log))
        result.report.errors.insert(result.report.errors.begin(), std::string(texts::device_signing_not_ready));

    if (succeeded) {
        if (device)
            run_on_device(config, target, reporter, options.timing, result);
        else
            run_on_simulator(workspace, config, reporter, options, result);
    }

    if (result.launch_error && reporter)
        reporter->log(*result.launch_error);

    // steady_clock is used so that changes to the wall clock cannot distort the duration.
    result.duration_ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return result;
}

} // namespace ios
