#pragma once

#include "core/router.h"

namespace shell {

// Every subsystem's commands joined: the table both shells answer.
router::Table all_commands();

} // namespace shell
