#include "agent/commands.h"
#include "cloud/commands.h"
#include "command_call.h"
#include "core/commands.h"

router::Table testing_support::suite_commands()
{
    auto table = core::commands();
    for (auto part : {agent::commands(), cloud::commands()})
        for (auto& row : part)
            table.push_back(std::move(row));
    return table;
}
