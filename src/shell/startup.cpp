#include "shell/startup.h"

#include "core/project.h"
#include "core/shell_env.h"
#include "marketing/screenshots.h"
#include "platform/kept_memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/all_commands.h"

#include <sodium.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

namespace startup {

namespace {

Context app_context()
{
    auto table = assets::table();
    if (table.empty())
        throw std::runtime_error("the page is not embedded");
    return Context{config::main_window, table};
}

struct ContextJob {
    std::optional<Context> context;
    std::string error;
};

void* context_thread(void* arg)
{
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = app_context();
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}

router::Table every_command(router::Table extra)
{
    auto table = router::all_commands();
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
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    ContextJob job;
    pthread_t thread;
    if (pthread_create(&thread, &attr, context_thread, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "tallox: creating the application context failed: %s\n", job.error.c_str());
        std::exit(101);
    }
    return *job.context;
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

Backend::Backend(std::function<void(const std::string& event, const ojson& payload)> emit, router::Table extra)
    : router(every_command(std::move(extra)))
{
    app.data_dir = paths::data_dir();
    app.shell.emit = std::move(emit);
    app.shell.restart = [] { relaunch(); };
    // A half-written export may be another live instance's.
    project::sweep_leftovers(app, [] { screenshots::sweep_export_leftovers(); });
}

} // namespace startup
