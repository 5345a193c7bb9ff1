#pragma once

#include "platform/result.h"

#include <filesystem>

// The workspace template a new project starts from.
namespace scaffold {

// The template folder: the bundled resource, else the source tree's copy.
std::filesystem::path template_dir();

// Copies the template into `dest` unless something exists there. The copy
// goes to a temporary sibling first, so a failure never leaves half a
// workspace.
Result<void> copy_template(const std::filesystem::path& dest);

} // namespace scaffold
