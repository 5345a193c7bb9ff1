/*
 * Works out where the application keeps its data and where its executable lives, from the
 * environment and /proc. data_dir uses XDG_DATA_HOME when it is absolute, otherwise
 * HOME/.local/share, and otherwise returns empty. executable_dir falls back to the working
 * directory when /proc/self/exe cannot be read.
 */
#include "platform/paths.h"

#include "config/app_config.h"

#include <cstdlib>
#include <system_error>

namespace paths {

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one both come back as "".
    return value ? std::string(value) : std::string();
}

std::filesystem::path data_dir()
{
    std::filesystem::path base;
    if (auto xdg = env("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/')
        base = xdg;
    else if (auto home = env("HOME"); !home.empty() && home.front() == '/')
        base = std::filesystem::path(home) / ".local" / "share";
    else
        return {}; // a relative folder would land wherever we were started
    return base / config::identifier;
}

std::filesystem::path executable_path()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

std::filesystem::path executable_dir()
{
    auto exe = executable_path();
    // Falls back to the working directory only when the executable link could not be read.
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

} // namespace paths
