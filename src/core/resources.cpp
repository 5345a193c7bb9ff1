/*
 * Resolves resource paths against a root that defaults to `Resources` beside the executable's
 * folder, unless tests have set a process-wide override in the function-local static.
 */
#include "core/resources.h"

#include "platform/paths.h"

namespace resources {

namespace {

std::optional<std::filesystem::path>& test_root()
{
    static std::optional<std::filesystem::path> root;
    return root;
}

} // namespace

std::filesystem::path bundled(std::string_view relative)
{
    auto root = test_root().value_or(paths::executable_dir().parent_path() / "Resources");
    return root / std::filesystem::path(relative);
}

void set_root_for_tests(std::optional<std::filesystem::path> root)
{
    test_root() = std::move(root);
}

} // namespace resources
