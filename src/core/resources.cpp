#include "core/resources.h"

#include "platform/paths.h"

namespace resources {

std::filesystem::path bundled(std::string_view relative)
{
    std::filesystem::path root;
    if (auto over = paths::env("TALLOX_RESOURCES"); !over.empty())
        root = over;
    else
        root = paths::executable_dir().parent_path() / "Resources";
    return root / std::filesystem::path(relative);
}

} // namespace resources
