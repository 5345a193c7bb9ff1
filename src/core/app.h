#pragma once

#include "platform/json.h"
#include "platform/result.h"
#include "platform/tasks.h"

#include <filesystem>
#include <functional>
#include <string>

namespace app {

// What a shell offers the core. Every member may be called from any thread.
struct Shell {
    // Sends an event to the page; events arrive in emit order. The payload
    // is ordered so that a record's keys reach the page in its field order.
    std::function<void(const std::string& event, const json& payload)> emit;
    // Asks the shell to relaunch the application; does not return on success.
    std::function<void()> restart;
};

// The application handle every command receives. One per process, kept by
// the shell for as long as anything may run.
struct App {
    Shell shell;
    std::filesystem::path data_dir;
    // Every thread that outlives the command that started it: async
    // commands, the push after a generation, the delayed screenshot. Mutable
    // because starting background work does not change what the App is.
    // Declared last, so its threads end before the fields above go.
    mutable tasks::Group tasks;

    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App() { shutdown(); }

    void emit(const std::string& event, const json& payload) const
    {
        if (shell.emit)
            shell.emit(event, payload);
    }

    // Ends every task: new ones are refused, runners started by a task end
    // their children (group and marked descendants) and return, waits wake;
    // then joins them all. A shell calls it before it tears down what the
    // tasks' replies and events reach; the destructor calls it again, which
    // then does nothing.
    void shutdown()
    {
        tasks.stop();
        tasks.join();
    }
};

} // namespace app
