#pragma once

#include "core/router.h"
#include "platform/update.h"

#include <string>

namespace shell {

// The desktop shell: one GTK window with a WebKit view of the embedded page.
// `extra` adds command rows and `user_script` runs in the page after load
// (both for test builds only); `update` says where the background update
// looks. Returns when the window is closed.
int run_window(router::Table extra = {}, std::string user_script = {},
               update::Settings update = update::shipped_settings());

} // namespace shell
