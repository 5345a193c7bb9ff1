#include "shell/run.h"
#include "test_commands.h"

#include <cstdlib>

// Short limits, so tests see idle and trickling connections cut, a
// connection limit that abandoned connections would soon exhaust, and freed
// memory given back soon after the last request. A test that reads answers
// of tens of megabytes sets TALLOX_TEST_IDLE_SECONDS: on a loaded machine its
// reading may pause longer than the short limit, which then cuts the answer
// as it would cut a client that stopped reading.
int main()
{
    std::chrono::seconds idle(2);
    if (const char* asked = std::getenv("TALLOX_TEST_IDLE_SECONDS"); asked && std::atoi(asked) > 0)
        idle = std::chrono::seconds(std::atoi(asked));
    return shell::run_headless(test_commands::commands(),
                               shell::HeadlessLimits{.idle = idle,
                                                     .head = std::chrono::seconds(2),
                                                     .connections = 32,
                                                     .keep_freed_memory = std::chrono::seconds(1)},
                               test_commands::update_settings());
}
