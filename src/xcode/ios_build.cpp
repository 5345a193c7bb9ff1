/*
 * Turns a BuildConfig into xcodebuild arguments and a product path, and reads xcodebuild's text
 * output into a BuildReport, without running any process or touching any file. The optional team
 * is the single switch between the unsigned simulator form and the signed device form. Both
 * xcodebuild_args and product_app_path branch on it, so the two must stay in agreement about where
 * the .app lands.
 */
#include "xcode/ios_build.h"

#include "platform/text_util.h"
#include "platform/utf8.h"
#include "xcode/xcode_texts.h"

namespace ios::build {

namespace texts = xcode::texts;

namespace {

constexpr std::string_view deployment_target = "26.0";

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

} // namespace

BuildConfig BuildConfig::simulator_debug(std::filesystem::path project, std::string scheme,
                                         std::filesystem::path build_dir, std::string bundle_id,
                                         std::string display_name)
{
    // The braces fill BuildConfig's fields in declaration order: configuration Debug, sdk
    // iphonesimulator, arch arm64 and no team.
    return BuildConfig{
        std::move(project),   std::move(scheme),       "Debug",     "iphonesimulator", "arm64", std::move(build_dir),
        std::move(bundle_id), std::move(display_name), std::nullopt};
}

BuildConfig BuildConfig::device_debug(std::filesystem::path project, std::string scheme,
                                      std::filesystem::path build_dir, std::string bundle_id, std::string display_name,
                                      std::string team)
{
    return BuildConfig{
        std::move(project),   std::move(scheme),       "Debug",        "iphoneos", "arm64", std::move(build_dir),
        std::move(bundle_id), std::move(display_name), std::move(team)};
}

std::string path_text(const std::filesystem::path& path)
{
    return utf8::lossy(path.native());
}

std::vector<std::string> xcodebuild_args(const BuildConfig& c)
{
    const std::string target = "IPHONEOS_DEPLOYMENT_TARGET=" + std::string(deployment_target);
    // The simulator form builds a -target with signing off and with CONFIGURATION_BUILD_DIR set,
    // so the .app lands directly in build_dir. This is the only form that passes arch.
    if (!c.team) {
        return {
            "-project",
            path_text(c.project),
            "-target",
            c.scheme,
            "-configuration",
            c.configuration,
            "-sdk",
            c.sdk,
            "-arch",
            c.arch,
            "CODE_SIGNING_ALLOWED=NO",
            "PRODUCT_BUNDLE_IDENTIFIER=" + c.bundle_id,
            "INFOPLIST_KEY_CFBundleDisplayName=" + c.display_name,
            "CONFIGURATION_BUILD_DIR=" + path_text(c.build_dir),
            target,
            "build",
        };
    }
    // The device form uses -scheme, a generic iOS destination and build_dir as derived data, with
    // automatic signing under the team and provisioning updates allowed.
    return {
        "-project",
        path_text(c.project),
        "-scheme",
        c.scheme,
        "-configuration",
        c.configuration,
        "-sdk",
        c.sdk,
        "-destination",
        "generic/platform=iOS",
        "-derivedDataPath",
        path_text(c.build_dir),
        "-allowProvisioningUpdates",
        "CODE_SIGNING_ALLOWED=YES",
        "DEVELOPMENT_TEAM=" + *c.team,
        "CODE_SIGN_STYLE=Automatic",
        "PRODUCT_BUNDLE_IDENTIFIER=" + c.bundle_id,
        "INFOPLIST_KEY_CFBundleDisplayName=" + c.display_name,
        "TARGETED_DEVICE_FAMILY=1",
        target,
        "build",
    };
}

std::filesystem::path product_app_path(const BuildConfig& c)
{
    if (!c.team)
        return c.build_dir / (c.scheme + ".app");
    // For example, build_dir dd, scheme App and configuration Debug give
    // dd/Build/Products/Debug-iphoneos/App.app.
    return c.build_dir / "Build" / "Products" / (c.configuration + "-iphoneos") / (c.scheme + ".app");
}

json to_json(const BuildReport& report)
{
    json errors = json::array();
    for (auto& e : report.errors)
        errors.push_back(utf8::lossy(e));
    return json{{"outcome", report.outcome == BuildOutcome::Succeeded ? "succeeded" : "failed"},
                {"errors", std::move(errors)}};
}

BuildReport parse_build_output(std::string_view output)
{
    BuildReport report;
    bool in_failed_commands = false;
    bool marker = false;
    for (auto line : text_util::lines(output)) {
        // The marker test stands apart from the chain below, so every line is checked, including
        // lines that also hold "error:".
        if (text_util::trim(line) == texts::build_succeeded_marker)
            marker = true;
        // A line holding "error:" anywhere is kept even inside the failed-commands section, and it
        // does not end that section.
        if (contains(line, "error:")) {
            report.errors.push_back(utf8::lossy(text_util::trim(line)));
        } else if (contains(line, texts::failed_commands_heading)) {
            in_failed_commands = true;
        } else if (in_failed_commands) {
            // Each following line is one failed step until a blank line or one starting with "(".
            // For example, the heading, then "CompileSwift a.swift", then a blank line gives one
            // error.
            auto step = text_util::trim(line);
            if (step.empty() || step.front() == '(')
                in_failed_commands = false;
            else
                report.errors.push_back(utf8::lossy(step));
        }
    }
    // Without the marker line, the outcome stays Failed even when no error line was found.
    report.outcome = marker ? BuildOutcome::Succeeded : BuildOutcome::Failed;
    return report;
}

} // namespace ios::build
