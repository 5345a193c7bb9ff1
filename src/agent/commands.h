#pragma once

#include "core/router.h"

namespace agent {

// This subsystem's rows of the command table.
router::Table commands();

} // namespace agent
