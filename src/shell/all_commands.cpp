/*
 * Joins each subsystem's command table, in a fixed order, into the single router::Table that both
 * shells dispatch from.
 */
#include "shell/all_commands.h"

#include "agent/commands.h"
#include "cloud/commands.h"
#include "core/commands.h"
#include "marketing/commands.h"
#include "xcode/commands.h"

namespace shell {

router::Table all_commands()
{
    router::Table all;
    for (auto part : {core::commands(), xcode::commands(), agent::commands(), cloud::commands(), marketing::commands()})
        for (auto& c : part)
            all.push_back(std::move(c));
    return all;
}

} // namespace shell
