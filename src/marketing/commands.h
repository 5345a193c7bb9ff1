#pragma once

#include "core/router.h"

namespace marketing {

// This subsystem's rows of the command table.
router::Table commands();

} // namespace marketing
