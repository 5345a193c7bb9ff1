#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What a long run of one project reports while it works.
namespace progress {

// One report: a status line, or a batch of output lines joined by line feeds.
struct Progress {
    enum class Kind { Phase, Log };
    Kind kind;
    std::string text;
};

// Receives every report; called from any thread, concurrently.
using Sink = std::function<void(const Progress&)>;

// Shared by the code of a run and the runners it calls. The sink is called
// only while a call into the run's code is in progress: the runners forward
// output from the thread that called them and never after they return. So
// whatever the sink refers to need only outlive the run's own calls, not the
// last copy of the reporter.
struct Reporter {
    std::string key; // the project id; also the run's key for Stop
    Sink sink;
    // cancel::stop_count of the project as the caller last looked for a
    // Stop. A child started after a later Stop is ended at once, so a Stop
    // that lands between that look and the child's registration is not
    // lost. None: Stop ends only children already registered.
    std::optional<uint64_t> stops_seen = std::nullopt;

    void phase(std::string text) const { send({Progress::Kind::Phase, std::move(text)}); }
    void log(std::string text) const { send({Progress::Kind::Log, std::move(text)}); }
    void send(const Progress& report) const
    {
        if (sink)
            sink(report);
    }
};

using SharedReporter = std::shared_ptr<const Reporter>;

} // namespace progress
