#pragma once

#include "core/app.h"
#include "platform/update.h"

namespace shell {

// The installed application as the release packages lay it out.
update::Layout installed_layout();

// Starts the once-per-launch update on the App's task group: first removes
// what an earlier update left beside the installed application, then runs
// the update. Sends "tallox-update" with the version only after a completed
// installation; every failure is silent. Call once the page can be reached.
void start_update(app::App& app, update::Settings settings);

} // namespace shell
