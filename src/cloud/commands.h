#pragma once

#include "core/router.h"

namespace cloud {

// This subsystem's rows of the command table.
router::Table commands();

} // namespace cloud
