/*
 * Builds the command table for tests: core commands first, then every marketing command appended.
 */
#include "command_call.h"
#include "core/commands.h"
#include "marketing/commands.h"

router::Table testing_support::suite_commands()
{
    auto table = core::commands();
    for (auto& row : marketing::commands())
        table.push_back(std::move(row));
    return table;
}
