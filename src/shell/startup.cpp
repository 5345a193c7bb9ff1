#include "shell/startup.h"

#include "core/project.h"
#include "core/shell_env.h"
#include "marketing/screenshots.h"
#include "platform/kept_memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/all_commands.h"

#include <sodium.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace startup {

namespace {

router::Table every_command(router::Table extra)
{
    auto table = shell::all_commands();
    for (auto& row : extra)
        table.push_back(std::move(row));
    return table;
}

// Resolved once at start, so a relaunch after an update runs the new file.
const std::string& executable_path()
{
    static const std::string path = paths::executable_path().string();
    return path;
}

} // namespace

void prepare_environment()
{
    // Before any child starts: what a run's children leave behind (a helper
    // started with setsid) is reparented to us, so Stop can still end it.
    process::become_subreaper();
    // Answers of tens of megabytes (a screenshot listing) are made and freed
    // call after call; the shell gives the memory back once they stop.
    kept_memory::keep_freed();
    shell_env::hydrate_path();
    (void)executable_path();
}

Context build_context()
{
    // A plain call: the record is two fields, and only a lost page can fail.
    auto table = assets::table();
    if (table.empty()) {
        std::fprintf(stderr, "tallox: creating the application context failed: %s\n", "the page is not embedded");
        std::exit(101);
    }
    return Context{config::main_window, table};
}

std::string random_secret()
{
    if (sodium_init() < 0)
        std::abort();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

void relaunch()
{
    std::string path = executable_path();
    if (path.empty())
        return;
    std::fflush(nullptr);
    // Descriptors the shell left open must not leak into the new process.
    // Marked close-on-exec rather than closed, so a failed exec leaves this
    // process whole to answer that it could not restart.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    char* argv[] = {path.data(), nullptr};
    execv(path.c_str(), argv);
}

Backend::Backend(std::function<void(const std::string& event, const json& payload)> emit, router::Table extra)
    : router(every_command(std::move(extra)))
{
    app.data_dir = paths::data_dir();
    app.shell.emit = std::move(emit);
    app.shell.restart = [] { relaunch(); };
    // A half-written export may be another live instance's.
    project::sweep_leftovers(app, [] { screenshots::sweep_export_leftovers(); });
}

} // namespace startup
