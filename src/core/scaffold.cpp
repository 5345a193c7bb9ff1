#include "core/scaffold.h"

#include "core/resources.h"
#include "platform/fs.h"
#include "platform/temp_dir.h"

#include <system_error>

namespace stdfs = std::filesystem;

namespace scaffold {

std::filesystem::path template_dir()
{
    auto bundled = resources::bundled("templates/ios-app");
    std::error_code ec;
    if (stdfs::exists(bundled, ec))
        return bundled;
    // Outside a laid-out build: the source tree this file was compiled from.
    return stdfs::path(__FILE__).parent_path().parent_path().parent_path() / "templates" / "ios-app";
}

Result<void> copy_template(const std::filesystem::path& dest)
{
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(dest, ec)))
        return {};
    auto parent = dest.parent_path();
    stdfs::create_directories(parent, ec);
    if (ec)
        return fail(ec.message());
    auto source = template_dir();
    // The folder has the template's own bits from the start (less the umask).
    auto bits = stdfs::status(source, ec).permissions();
    if (ec)
        return fail(ec.message());
    auto temp = TRY(temp_dir::Folder::make(fs::temporary_name(dest.filename().string(), ""), parent,
                                           static_cast<mode_t>(bits & stdfs::perms::mask)));
    TRY(fs::copy_dir_recursive(source, temp.path()));
    // Should the name have been taken meanwhile, what is there stays and
    // this copy goes.
    TRY(temp.publish(dest));
    return {};
}

} // namespace scaffold
