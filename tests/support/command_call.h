#pragma once

// Drives a command through the router as the page does and waits for its one
// answer (async commands answer from their own thread).

#include "core/router.h"

#include <future>
#include <string>

namespace testing_support {

// The commands a suite drives: its layer's and those beneath it. Each suite
// defines it in its suite_commands.cpp.
router::Table suite_commands();

inline Result<json> call(app::App& app, const std::string& name, json args = json::object())
{
    static const router::Router router(suite_commands());
    std::promise<Result<json>> answer;
    auto future = answer.get_future();
    router.dispatch(app, name, std::move(args), [&](Result<json> r) { answer.set_value(std::move(r)); });
    return future.get();
}

} // namespace testing_support
