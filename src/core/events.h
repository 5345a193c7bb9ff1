#pragma once

#include "core/app.h"
#include "core/progress.h"
#include "platform/json.h"

#include <string>
#include <string_view>

// Events the core sends to the page.
namespace events {

inline constexpr std::string_view progress_event = "tallox-progress";

// The payload of "tallox-progress": projectId, kind ("phase" or "log") and
// value, in that order.
json progress_payload(const std::string& project_id, const progress::Progress& report);

// A reporter for one run of a project whose every report goes to the page at
// once, from the calling thread. A failure to emit never fails the run.
// `app` must outlive the run: the sink is called only during the run's own
// calls (see progress::Reporter).
progress::SharedReporter make_reporter(app::App& app, std::string project_id);

} // namespace events
