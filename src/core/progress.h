#pragma once

#include <functional>
#include <memory>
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

// Shared by the code of a run and the reader threads of its children.
struct Reporter {
    std::string key; // the project id; also the run's key for Stop
    Sink sink;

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
