#include "shell/run.h"
#include "test_commands.h"

// Short limits, so tests see idle and trickling connections cut, and a
// connection limit that abandoned connections would soon exhaust.
int main()
{
    return shell::run_headless(
        test_commands::commands(),
        shell::HeadlessLimits{.idle = std::chrono::seconds(2), .head = std::chrono::seconds(2), .connections = 32},
        test_commands::update_settings());
}
