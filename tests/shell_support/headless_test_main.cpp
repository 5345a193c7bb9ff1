#include "shell/run.h"
#include "test_commands.h"

// Short limits, so tests see idle and trickling connections cut, a
// connection limit that abandoned connections would soon exhaust, and freed
// memory given back soon after the last request.
int main()
{
    return shell::run_headless(test_commands::commands(),
                               shell::HeadlessLimits{.idle = std::chrono::seconds(2),
                                                     .head = std::chrono::seconds(2),
                                                     .connections = 32,
                                                     .keep_freed_memory = std::chrono::seconds(1)},
                               test_commands::update_settings());
}
