#pragma once

#include "core/router.h"
#include "platform/update.h"

namespace test_commands {

// `__test_emit` {event, payload}: emits the event, answers null.
// `__test_echo` {value}: answers the value.
// `__test_hold` {} (async): waits until `__test_release` {} is called.
// `__test_run` {projectId}: a streamed run of `sleep` under the project,
// for Stop to end; answers null once it has ended.
// `__test_hold_lane` {projectId}: holds the lane while the project's run
// runs, printing `LANE HELD` once it holds it (`NO RUN` when none came);
// answers "run ended", or "run still running" when it gave up waiting.
router::Table commands();

// Where the test builds look for updates: TALLOX_TEST_UPDATE_ENDPOINT (the
// address to GET, plain http to loopback allowed) and
// TALLOX_TEST_UPDATE_PUBKEY (the public key's base64 line); neither set:
// no updates. The shipped builds never read these.
update::Settings update_settings();

// A script the test window runs after its page loaded: it answers a command,
// waits for an emitted event and prints the outcome through `__test_report`.
extern const char* const window_probe_script;

} // namespace test_commands
