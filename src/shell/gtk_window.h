#pragma once

#include "core/router.h"

#include <string>

namespace shell {

// The desktop shell: one GTK window with a WebKit view of the embedded page.
// `extra` adds command rows and `user_script` runs in the page after load
// (both for test builds only). Returns when the window is closed.
int run_window(router::Table extra = {}, std::string user_script = {});

} // namespace shell
