/*
 * Supplies the tests' command routing table by returning the shell's all_commands table as is.
 */
#include "command_call.h"
#include "shell/all_commands.h"

router::Table testing_support::suite_commands()
{
    return shell::all_commands();
}
