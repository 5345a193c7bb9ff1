/*
 * Collects one project's readiness facts from the project store, its distribution record, the
 * settings and the API credentials, then turns them into checklist rows. checklist only reads:
 * each TRY returns the first error unchanged. build_checklist is a pure mapping from Inputs, so
 * rows can also be built from Inputs made by hand.
 */
#include "xcode/readiness.h"

#include "core/project.h"
#include "core/settings.h"
#include "platform/text_util.h"
#include "xcode/distribution.h"
#include "xcode/icon.h"
#include "xcode/xcode_texts.h"

#include <filesystem>
#include <system_error>

namespace readiness {

namespace texts = xcode::texts;

namespace {

// Whatever the file system knows at the path counts, a link or folder included.
bool present(const std::filesystem::path& path)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present, while an error
    // or not_found counts as absent.
    auto type = std::filesystem::symlink_status(path, ec).type();
    return !ec && type != std::filesystem::file_type::not_found;
}

CheckItem fact(std::string_view label, bool holds, std::string_view ok_detail, Status missing,
               std::string_view missing_detail)
{
    // A true fact gives an Ok row with ok_detail, and a false one gives the row the status passed
    // in.
    return holds ? item(label, ok_detail) : item(label, missing, missing_detail);
}

std::string permissions_detail(size_t count)
{
    // 0 gives the "none" text and 1 the singular text. 3 gives "3 permissions declared with usage
    // strings."
    if (count == 0)
        return std::string(texts::check_permissions_none);
    if (count == 1)
        return std::string(texts::check_permissions_one);
    return std::to_string(count) + std::string(texts::check_permissions_many);
}

// "ok", "warn" or "fail".
std::string_view status_text(Status status)
{
    switch (status) {
    case Status::Ok:
        return "ok";
    case Status::Warn:
        return "warn";
    case Status::Fail:
        return "fail";
    }
    // Reached only for a value outside the enum, which then reads as fail.
    return "fail";
}

} // namespace

json to_json(const CheckItem& item)
{
    json out = json::object();
    out["label"] = item.label;
    out["status"] = status_text(item.status);
    out["detail"] = item.detail;
    return out;
}

CheckItem item(std::string_view label, std::string_view detail)
{
    return item(label, Status::Ok, detail);
}

CheckItem item(std::string_view label, Status status, std::string_view detail)
{
    return {std::string(label), status, std::string(detail)};
}

std::vector<CheckItem> build_checklist(const Inputs& in)
{
    // Only a missing team is Fail; a missing key, icon or privacy manifest is only Warn. The
    // bundle id, version and permissions rows are always Ok, and version 1.2 with build 7 reads
    // "1.2 (7)".
    return {
        fact(texts::check_team, in.has_team, texts::check_team_ok, Status::Fail, texts::check_team_missing),
        fact(texts::check_key, in.has_app_store_key, texts::check_key_ok, Status::Warn, texts::check_key_missing),
        item(texts::check_bundle_id, in.bundle_id),
        item(texts::check_version, in.version + " (" + std::to_string(in.build) + ")"),
        fact(texts::check_icon, in.has_icon, texts::check_icon_ok, Status::Warn, texts::check_icon_missing),
        fact(texts::check_privacy, in.has_privacy_manifest, texts::check_privacy_ok, Status::Warn,
             texts::check_privacy_missing),
        item(texts::check_permissions, permissions_detail(in.permission_count)),
    };
}

Result<std::vector<CheckItem>> checklist(const app::App& app, std::string_view id)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(id));
    auto workspace = TRY(store.workspace_path(id));
    auto config = TRY(distribution::load(store, id));
    auto current = TRY(settings::read(app));
    auto credentials = TRY(settings::api_credentials(app));

    Inputs in;
    in.bundle_id = project.bundle_id;
    in.version = config.version;
    in.build = config.build;
    // A team id made only of whitespace counts as no team.
    in.has_team = !text_util::trim(current.team_id).empty();
    in.has_app_store_key = credentials.has_value();
    // Only the file's presence is checked, not its contents.
    in.has_icon = present(icon::icon_set_dir(workspace) / "AppIcon.png");
    in.has_privacy_manifest = present(workspace / "TalloxApp" / "PrivacyInfo.xcprivacy");
    in.permission_count = TRY(permissions::detected_count(workspace));
    return build_checklist(in);
}

} // namespace readiness
