#pragma once

// The agent rules: one fixed text written into the workspace as CLAUDE.md and
// AGENTS.md for the time of a run, where each agent looks for its project
// instructions, and removed again so they never stay in the user's code.

#include "platform/result.h"

#include <array>
#include <filesystem>
#include <string_view>

namespace agent_rules {

inline constexpr std::array<std::string_view, 2> file_names = {"CLAUDE.md", "AGENTS.md"};

// Writes the rules text to both files in the workspace folder itself, each
// created or replaced whole (a symbolic link at either name is replaced, never
// written through). Fails with the first write's error; the second file is
// then not written.
Result<void> ensure(const std::filesystem::path& workspace);

// Removes both files; every failure (a missing file included) is ignored.
void cleanup(const std::filesystem::path& workspace);

} // namespace agent_rules
