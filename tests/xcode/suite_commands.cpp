#include "command_call.h"
#include "core/commands.h"
#include "xcode/commands.h"

router::Table testing_support::suite_commands()
{
    auto table = core::commands();
    for (auto& row : xcode::commands())
        table.push_back(std::move(row));
    return table;
}
