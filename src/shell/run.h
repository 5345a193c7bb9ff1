#pragma once

#include "core/router.h"

namespace shell {

// The loopback shell's whole life: prints its address, serves until SIGTERM
// or SIGINT. `extra` adds rows to the command table (test builds only).
int run_headless(router::Table extra = {});

} // namespace shell
