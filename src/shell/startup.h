#pragma once

#include "config/app_config.h"
#include "shell/assets.h"

#include <span>
#include <string>

namespace startup {

// What the shells are built from: the window record and the embedded page.
struct Context {
    config::Window window;
    std::span<const assets::Entry> assets;
};

// Rebuilds PATH from the login shell before anything else runs.
void prepare_environment();

// Builds the context on a thread of its own with an 8 MiB stack and joins it;
// ends the process with status 101 when that fails.
Context build_context();

// 64 hex digits from the OS's random source.
std::string random_secret();

// Replaces the process with a fresh start of the same executable. Returns
// only when that fails.
void relaunch();

} // namespace startup
