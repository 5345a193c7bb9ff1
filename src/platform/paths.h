#pragma once

#include <filesystem>
#include <string>

namespace paths {

// The application data folder: $XDG_DATA_HOME (else ~/.local/share) joined
// with the identifier. The one place that decides it. Empty when neither
// XDG_DATA_HOME nor HOME is an absolute path: every command that needs the
// folder then refuses, instead of writing under the working directory.
std::filesystem::path data_dir();

// The running executable's file, empty when it cannot be read.
std::filesystem::path executable_path();

// The folder of the running executable.
std::filesystem::path executable_dir();

// Environment value, or empty when unset.
std::string env(const char* name);

} // namespace paths
