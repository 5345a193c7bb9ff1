#include "shell/headless_server.h"
#include "shell/run.h"
#include "shell/startup.h"
#include "shell/update_task.h"

#include "platform/kept_memory.h"
#include "platform/tasks.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace shell {

int run_headless(router::Table extra, HeadlessLimits limits, update::Settings update)
{
    // Only this thread takes SIGTERM and SIGINT, in sigwait below; every
    // thread started later inherits the blocked mask. Blocked before any
    // thread starts: a thread that took them would end the process at once,
    // without the orderly exit, whenever they came before the wait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    startup::prepare_environment();
    kept_memory::Releaser releaser(limits.keep_freed_memory);

    // The server serves the page from the asset table itself; this only ends
    // a build without the page, as the window does.
    (void)startup::build_context();

    EventHub events;
    startup::Backend backend([&events](const std::string& event, const json& payload) { events.emit(event, payload); },
                             std::move(extra));
    app::App& app = backend.app;

    HeadlessServer server(backend.router, app, events, startup::random_secret(), limits);
    if (auto port = server.start(); !port) {
        std::fprintf(stderr, "tallox-headless: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("%s\n", server.address().c_str());
    std::fflush(stdout);
    start_update(app, std::move(update));

    // The server serves from its own thread; this one only waits.
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // The whole exit stays within a second: transfers and waits on any
    // thread, the server's own included, give up first; runs end and their
    // threads are joined while the server can still take their last
    // answers; then the server sends those answers and goes.
    const auto exit_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    tasks::close_process();
    app.shutdown();
    server.stop(exit_by);
    return 0;
}

} // namespace shell
