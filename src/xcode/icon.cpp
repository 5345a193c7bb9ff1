#include "xcode/icon.h"

#include "core/resources.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "xcode/xcode_texts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

namespace icon {

namespace texts = xcode::texts;

namespace {

constexpr std::string_view icon_file = icon_set::icon_file;
// The drawing script is compiled before it runs.
constexpr std::chrono::minutes script_time_limit{2};

} // namespace

std::filesystem::path script_path()
{
    auto bundled = resources::bundled("templates/icon_gen.swift");
    std::error_code ec;
    if (std::filesystem::exists(bundled, ec))
        return bundled;
    // Outside a laid-out build: the source tree this file was compiled from.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "templates" / "icon_gen.swift";
}

Result<void> ensure_icon(const std::filesystem::path& workspace, const std::string& app_name)
{
    std::error_code ec;
    std::filesystem::create_directories(workspace, ec);
    if (ec)
        return fail(ec.message());
    // The icon set is reached beneath the workspace without following links,
    // so a link the agent left in the path cannot send the icon elsewhere.
    auto root = TRY(beneath::open_root(workspace));
    auto dir = TRY(beneath::make_dirs(root, icon_set::relative));
    struct stat st { };
    // Whatever sits there (even a link or a folder) is the user's icon.
    if (::fstatat(dir.get(), icon_file.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return {};

    // The script writes wherever it is told; it is told a private folder, and
    // the picture is moved in from there.
    auto drawn = TRY(temp_dir::Folder::make());
    const auto png = drawn / icon_file;
    process::Options options;
    options.time_limit = script_time_limit;
    auto run = process::run({"swift", script_path().string(), app_name, png.string()}, options);
    if (!run)
        return fail(process::failure_text(run.error(), texts::swift_not_started));
    if (!run->success())
        return fail(std::string(texts::icon_generation_failed));
    if (auto bytes = fs::read_file(png))
        TRY(beneath::write_atomic(dir, icon_file, *bytes));

    return beneath::write_atomic(dir, icon_set::contents_file, icon_set::contents_json);
}

} // namespace icon
