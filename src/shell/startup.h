#pragma once

#include "config/app_config.h"
#include "core/app.h"
#include "core/router.h"
#include "shell/assets.h"

#include <functional>
#include <span>
#include <string>

namespace startup {

// What the shells are built from: the window record and the embedded page.
struct Context {
    config::Window window;
    std::span<const assets::Entry> assets;
};

// Before any thread or child starts: makes the process the subreaper of
// what its children leave behind, keeps freed memory for reuse (see
// kept_memory::keep_freed), rebuilds PATH from the login shell and resolves
// the executable's path for a relaunch.
void prepare_environment();

// The context; ends the process with status 101 when the page is not
// embedded.
Context build_context();

// 64 hex digits from the OS's random source.
std::string random_secret();

// Replaces the process with a fresh start of the same executable. Returns
// only when that fails.
void relaunch();

// What the page's calls reach, the same in both shells: the application
// handle, in the data folder, with the shell's `emit` and a restart that
// relaunches; and every subsystem's commands plus `extra`. What a killed
// earlier run left half-written is swept away before any command can run.
// Kept by the shell's run for as long as anything may run.
struct Backend {
    Backend(std::function<void(const std::string& event, const json& payload)> emit, router::Table extra);

    app::App app;
    router::Router router;
};

} // namespace startup
