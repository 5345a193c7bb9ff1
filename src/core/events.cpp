/*
 * Turns a run's progress into page events: make_reporter gives the run a shared reporter keyed by
 * the project id, and its sink wraps each report with progress_payload and emits it through the
 * app, swallowing anything the emit throws.
 */
#include "core/events.h"

#include <memory>

namespace events {

json progress_payload(const std::string& project_id, const progress::Progress& report)
{
    json payload = json::object();
    payload["projectId"] = project_id;
    // Any kind other than Phase goes out as "log".
    payload["kind"] = report.kind == progress::Progress::Kind::Phase ? "phase" : "log";
    payload["value"] = report.text;
    return payload;
}

progress::SharedReporter make_reporter(app::App& app, std::string project_id)
{
    auto reporter = std::make_shared<progress::Reporter>();
    reporter->key = project_id;
    reporter->sink = [&app, project_id = std::move(project_id)](const progress::Progress& report) {
        try {
            app.emit(std::string(progress_event), progress_payload(project_id, report));
        } catch (...) {
            // The page not listening, or a sink that failed: the run goes on.
        }
    };
    return reporter;
}

} // namespace events
