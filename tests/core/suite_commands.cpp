/*
 * Supplies the suite's command table, which is the app's own core command table.
 */
#include "command_call.h"
#include "core/commands.h"

router::Table testing_support::suite_commands()
{
    return core::commands();
}
