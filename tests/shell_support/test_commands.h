#pragma once

#include "core/router.h"

namespace test_commands {

// `__test_emit` {event, payload}: emits the event, answers null.
// `__test_echo` {value}: answers the value.
// `__test_hold` {} (async): waits until `__test_release` {} is called.
router::Table commands();

// A script the test window runs after its page loaded: it answers a command,
// waits for an emitted event and prints the outcome through `__test_report`.
extern const char* const window_probe_script;

} // namespace test_commands
