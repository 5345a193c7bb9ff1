#pragma once

#include "core/router.h"
#include "platform/update.h"
#include "shell/headless_server.h"

namespace shell {

// The loopback shell's whole life: prints its address, serves until SIGTERM
// or SIGINT. `extra` adds rows to the command table and `limits` may be
// shortened (test builds only); `update` says where the background update
// looks.
int run_headless(router::Table extra = {}, HeadlessLimits limits = {},
                 update::Settings update = update::shipped_settings());

} // namespace shell
