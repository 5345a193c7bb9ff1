#pragma once

#include "core/router.h"

namespace core {

// This subsystem's rows of the command table.
router::Table commands();

} // namespace core
