#pragma once

#include "core/router.h"

namespace xcode {

// This subsystem's rows of the command table.
router::Table commands();

} // namespace xcode
