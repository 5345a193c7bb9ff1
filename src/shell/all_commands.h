#pragma once

#include "core/router.h"

namespace router {

// Every subsystem's commands joined: the table both shells answer.
Table all_commands();

} // namespace router
