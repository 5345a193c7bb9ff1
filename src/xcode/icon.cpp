#include "xcode/icon.h"

#include "core/resources.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "xcode/xcode_texts.h"

#include <system_error>

namespace icon {

namespace texts = xcode::texts;

const std::string_view contents_json = R"({
  "images" : [
    {
      "filename" : "AppIcon.png",
      "idiom" : "universal",
      "platform" : "ios",
      "size" : "1024x1024"
    }
  ],
  "info" : {
    "author" : "xcode",
    "version" : 1
  }
}
)";

std::filesystem::path icon_set_dir(const std::filesystem::path& workspace)
{
    return workspace / "TalloxApp" / "Assets.xcassets" / "AppIcon.appiconset";
}

std::filesystem::path script_path()
{
    auto bundled = resources::bundled("templates/icon_gen.swift");
    std::error_code ec;
    if (std::filesystem::exists(bundled, ec))
        return bundled;
    // Outside a laid-out build: the source tree this file was compiled from.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "templates" /
           "icon_gen.swift";
}

Result<void> ensure_icon(const std::filesystem::path& workspace, const std::string& app_name)
{
    const auto dir = icon_set_dir(workspace);
    const auto png = dir / "AppIcon.png";
    std::error_code ec;
    // Whatever sits there (even a link or a folder) is the user's icon.
    if (std::filesystem::symlink_status(png, ec).type() != std::filesystem::file_type::not_found && !ec)
        return {};

    std::filesystem::create_directories(dir, ec);
    if (ec)
        return fail(ec.message());

    auto run = process::run({"swift", script_path().string(), app_name, png.string()});
    if (!run)
        return fail(std::string(texts::swift_not_started) + process::failure_reason(run.error(), "swift"));
    if (!run->success())
        return fail(std::string(texts::icon_generation_failed));

    return fs::write_atomic(dir / "Contents.json", contents_json);
}

} // namespace icon
