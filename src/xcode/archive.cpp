/*
 * Archives a project with xcodebuild, then exports it either to an .ipa or as an upload. run_ship
 * and run_upload both go through prepare, which reads the team from settings, loads the project,
 * makes a reporter keyed by the id and archives. Each then writes its own options plist under dist
 * and runs a second xcodebuild with export_args. Every xcodebuild run streams through the reporter
 * and, on failure, quotes the last non-blank line of its standard error. Failures travel as Result
 * values through TRY, so the first failing step ends the command.
 */
#include "xcode/archive.h"

#include "core/events.h"
#include "core/settings.h"
#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/text_util.h"
#include "xcode/distribution.h"
#include "xcode/icon.h"
#include "xcode/ios_build.h"
#include "xcode/xcode_texts.h"

#include <system_error>

namespace archive {

namespace {
// Declared ahead because prepare, defined above it, calls it.
Result<std::string> require_team(const app::App& app);
} // namespace

namespace texts = xcode::texts;
namespace stdfs = std::filesystem;
using ios::build::path_text;

namespace {

// The scheme every archive builds; the same name prefixes the project file and the archive.
constexpr const char* scheme = "TalloxApp";

Result<void> make_dirs(const stdfs::path& dir)
{
    // The error-code overload turns a failed create into a Result instead of an exception; a
    // folder that already exists is no error.
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

// An earlier run's .ipa must never be taken for this run's, so the export
// starts from an empty folder. A link sitting there is removed, not followed.
Result<void> empty_folder(const stdfs::path& dir)
{
    std::error_code ec;
    // remove_all on a missing folder removes nothing and sets no error, so a first run goes
    // straight on to creating it.
    stdfs::remove_all(dir, ec);
    if (ec)
        return fail(ec.message());
    return make_dirs(dir);
}

// The last line of `err` that is not blank, trimmed.
std::optional<std::string> last_line(std::string_view err)
{
    // Walked backwards, so the first non-blank line found is the text's last; empty or all-blank
    // input yields nothing.
    auto lines = text_util::lines(err);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (auto line = text_util::trim(*it); !line.empty())
            return std::string(line);
    return std::nullopt;
}

// What the two commands carry on: the store for the build bump, the dist folder holding archive
// and options, the reporter, the archive and the team for the plist.
struct Prepared {
    project::ProjectStore store;
    stdfs::path dist;
    progress::SharedReporter reporter;
    stdfs::path archive_path;
    std::string team_id;
};

// The steps ship and upload share: team, project, reporter, archive.
Result<Prepared> prepare(app::App& app, std::string_view id, const proc::StreamTiming& timing)
{
    // Team first, so a missing team fails before any project is loaded or anything is written.
    auto team_id = TRY(require_team(app));
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(id));
    auto reporter = events::make_reporter(app, std::string(id));
    auto archive_path = TRY(run_archive(team_id, store, id, project, reporter, timing));
    // Not TRY inside the braces: an early return there leaks the members already
    // built.
    auto project_dir = TRY(store.project_dir(id));
    // dist is the same folder run_archive put the archive in.
    return Prepared{store, project_dir / "dist", reporter, archive_path, team_id};
}

} // namespace

json to_json(const ShipResult& result)
{
    json out = json::object();
    out["ipa_path"] = result.ipa_path;
    return out;
}

std::string options_plist(std::string_view team_id, Destination destination)
{
    // Both destinations share every key but destination. Example: team AB12 with Export gives
    // teamID AB12 and destination export.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>method</key><string>app-store-connect</string>\n"
           "  <key>teamID</key><string>"
        + escape::xml(team_id)
        + "</string>\n"
          "  <key>signingStyle</key><string>automatic</string>\n"
          "  <key>destination</key><string>"
        + std::string(destination == Destination::Export ? "export" : "upload")
        + "</string>\n"
          "</dict>\n"
          "</plist>\n";
}

namespace {

// The settings' team id exactly as stored (spaces are a team as far as this
// check goes), or the message asking for one.
Result<std::string> require_team(const app::App& app)
{
    // A failing settings read is passed on as it is, not turned into the no-team message.
    auto s = TRY(settings::read(app));
    auto team = s.team_id;
    if (team.empty())
        return fail(std::string(texts::no_team));
    return team;
}

} // namespace

Result<stdfs::path> run_archive(const std::string& team_id, const project::ProjectStore& store, std::string_view id,
                                const project::Project& project, const progress::SharedReporter& reporter,
                                const proc::StreamTiming& timing)
{
    // The icon is ensured in the workspace before xcodebuild runs; a failed icon step stops the
    // archive.
    const auto workspace = TRY(store.workspace_path(id));
    reporter->phase(std::string(texts::phase_icon));
    TRY(icon::ensure_icon(workspace, project.name));

    const auto project_dir = TRY(store.project_dir(id));
    // A fixed path each run; only its parent folder is created here.
    const auto archive_path = project_dir / "dist" / "TalloxApp.xcarchive";
    TRY(make_dirs(archive_path.parent_path()));
    reporter->phase(std::string(texts::phase_archiving));

    const auto config = TRY(distribution::load(store, id));
    // NAME=value pairs after the archive action override build settings: team, signing style,
    // bundle id and display name from settings and project, device family 1 for iPhone only.
    std::vector<std::string> args = {
        "-project",
        path_text(workspace / "TalloxApp.xcodeproj"),
        "-scheme",
        scheme,
        "-configuration",
        "Release",
        "-sdk",
        "iphoneos",
        "-archivePath",
        path_text(archive_path),
        "-allowProvisioningUpdates",
        "archive",
        "DEVELOPMENT_TEAM=" + team_id,
        "CODE_SIGN_STYLE=Automatic",
        "PRODUCT_BUNDLE_IDENTIFIER=" + project.bundle_id,
        "INFOPLIST_KEY_CFBundleDisplayName=" + project.name,
        "TARGETED_DEVICE_FAMILY=1",
    };
    // The distribution settings follow the fixed ones, in the order they are given.
    for (auto& setting : distribution::build_settings(config))
        args.push_back(std::move(setting));

    auto detected = TRY(permissions::detect_sources(workspace));
    for (const auto* permission : detected) {
        std::string text = permissions::description_for(config, *permission);
        // Example: a permission with key K and description " Scans receipts " adds
        // INFOPLIST_KEY_K=Scans receipts.
        args.push_back("INFOPLIST_KEY_" + std::string(permission->key) + "=" + std::string(text_util::trim(text)));
    }

    TRY(run_xcodebuild(args, reporter, timing));
    return archive_path;
}

std::vector<std::string> export_args(const stdfs::path& archive_path, const stdfs::path& export_dir,
                                     const stdfs::path& options_path)
{
    // run_upload appends its key options after these.
    return {"-exportArchive",      "-archivePath",        path_text(archive_path), "-exportPath",
            path_text(export_dir), "-exportOptionsPlist", path_text(options_path), "-allowProvisioningUpdates"};
}

Result<void> run_xcodebuild(const std::vector<std::string>& args, const progress::SharedReporter& reporter,
                            const proc::StreamTiming& timing)
{
    proc::Command command;
    command.argv.push_back("xcodebuild");
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // A run that cannot start fails through TRY; one that starts and exits unsuccessfully is
    // handled below.
    auto run = TRY(proc::run_streaming(command, reporter, proc::build_log_filter, timing));
    if (run.success())
        return {};
    // Example: standard error ending "error: No signing certificate\n\n" gives the failure text,
    // then ": error: No signing certificate".
    if (auto line = last_line(run.err))
        return fail(std::string(texts::xcodebuild_failed) + ": " + *line);
    return fail(std::string(texts::xcodebuild_failed));
}

std::optional<stdfs::path> find_ipa(const stdfs::path& folder)
{
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    // A missing or unreadable folder, or a listing error midway, sets ec and ends the loop, so it
    // reads as no .ipa.
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".ipa")
            return it->path();
    return std::nullopt;
}

Result<ShipResult> run_ship(app::App& app, std::string_view id, const proc::StreamTiming& timing)
{
    auto run = TRY(prepare(app, id, timing));
    const auto export_dir = run.dist / "export";
    const auto options = run.dist / "ExportOptions.plist";
    // The folder is emptied right before the export, so an .ipa found below can only be this
    // run's.
    TRY(fs::write_atomic(options, options_plist(run.team_id, Destination::Export)));
    TRY(empty_folder(export_dir));
    run.reporter->phase(std::string(texts::phase_exporting));
    TRY(run_xcodebuild(export_args(run.archive_path, export_dir, options), run.reporter, timing));

    auto ipa = find_ipa(export_dir);
    if (!ipa)
        return fail(std::string(texts::no_ipa));
    run.reporter->phase(std::string(texts::phase_ipa_ready));
    return ShipResult{path_text(*ipa)};
}

Result<std::string> run_upload(app::App& app, std::string_view id, const proc::StreamTiming& timing)
{
    auto run = TRY(prepare(app, id, timing));
    // The upload's export path is neither emptied nor searched; nothing is read back from it.
    const auto upload_dir = run.dist / "upload";
    const auto options = run.dist / "UploadOptions.plist";
    TRY(fs::write_atomic(options, options_plist(run.team_id, Destination::Upload)));

    auto args = export_args(run.archive_path, upload_dir, options);
    // A settings failure ends the upload. With no stored key, no key arguments are added and the
    // reporter names the account route instead.
    auto key = TRY(settings::api_credentials(app));
    if (key) {
        args.insert(args.end(),
                    {"-authenticationKeyPath", path_text(key->key_path), "-authenticationKeyID", key->key_id,
                     "-authenticationKeyIssuerID", key->issuer_id});
        run.reporter->phase(std::string(texts::phase_upload_key));
    } else {
        run.reporter->phase(std::string(texts::phase_upload_account));
    }
    TRY(run_xcodebuild(args, run.reporter, timing));

    // Reached only after a successful upload; nothing this call returns is checked here.
    distribution::bump_build(run.store, id);
    run.reporter->phase(std::string(texts::phase_uploaded));
    return std::string(texts::uploaded);
}

} // namespace archive
