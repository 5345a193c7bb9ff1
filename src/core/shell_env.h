#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Rebuilds the process's PATH at start-up from the user's login shell, the
// usual tool folders and the inherited PATH. Nothing else changes PATH.
namespace shell_env {

// Printed around the shell's PATH so it can be cut out of start-up noise.
inline constexpr std::string_view marker = "__TALLOX_PATH__";

// A login shell whose start-up files never finish must not hold up start-up.
inline constexpr std::chrono::milliseconds login_shell_limit = std::chrono::seconds(10);

// The user's shell: SHELL, or /bin/zsh when it is unset or not UTF-8.
std::string shell_program();

// The command the login shell runs: prints PATH between two markers.
std::string shell_command();

// The numeric parts of a node version folder's name ("v20.11.1" -> 20, 11, 1;
// "v21.0.0-rc.1" -> 21, 0, 1). Compares element by element, a prefix first.
using VersionKey = std::vector<uint64_t>;
VersionKey version_key(std::string_view folder_name);

// The text between the first two markers of the shell's output, or empty
// when a marker is missing or the text between is blank.
std::string cut_out(std::string_view shell_output);

// The usual tool folders that exist, in order, joined with ":". `home` is
// the value of HOME; folders under it are skipped when it is empty.
std::string extras_part(std::string_view home);

// Joins the parts' entries in order, dropping empty ones and later repeats.
std::string merge(const std::vector<std::string_view>& parts);

// The PATH the login shell `shell` sets up; empty when it cannot be
// started, prints no markers, or runs past `limit` (its group is killed).
std::string login_shell_path(const std::string& shell, std::chrono::milliseconds limit);

// Sets PATH from the login shell, the usual folders and the inherited PATH.
// Main thread only, before any other thread exists.
void hydrate_path(std::chrono::milliseconds limit = login_shell_limit);

} // namespace shell_env
