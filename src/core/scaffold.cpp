#include "core/scaffold.h"

#include "core/resources.h"
#include "platform/fs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    std::string pattern = (parent / fs::temporary_name(dest.filename().string(), "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return fail(std::strerror(errno));
    stdfs::path temp = pattern;
    auto abandon = [&](std::string why) -> Result<void> {
        std::error_code ignored;
        stdfs::remove_all(temp, ignored);
        return fail(std::move(why));
    };
    auto source = template_dir();
    if (auto copied = fs::copy_dir_recursive(source, temp); !copied)
        return abandon(copied.error());
    // mkdtemp made the folder private; give it the template's own bits.
    stdfs::permissions(temp, stdfs::status(source, ec).permissions(), ec);
    if (ec)
        return abandon(ec.message());
    if (::rename(temp.c_str(), dest.c_str()) != 0)
        return abandon(std::strerror(errno));
    return {};
}

} // namespace scaffold
