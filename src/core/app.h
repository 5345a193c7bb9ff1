#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <functional>
#include <string>

namespace app {

// What a shell offers the core. Every member may be called from any thread.
struct Shell {
    // Sends an event to the page; events arrive in emit order. The payload
    // is ordered so that a record's keys reach the page in its field order.
    std::function<void(const std::string& event, const ojson& payload)> emit;
    // Asks the shell to relaunch the application; does not return on success.
    std::function<void()> restart;
};

// The application handle every command receives.
struct App {
    Shell shell;
    std::filesystem::path data_dir;

    void emit(const std::string& event, const ojson& payload) const
    {
        if (shell.emit)
            shell.emit(event, payload);
    }
};

} // namespace app
