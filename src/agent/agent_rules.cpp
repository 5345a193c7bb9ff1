#include "agent/agent_rules.h"

#include "agent/agent_texts.h"
#include "platform/fs.h"

namespace agent_rules {

Result<void> ensure(const std::filesystem::path& workspace)
{
    // write_atomic renames a new file into place, so a link the agent (or
    // anyone) left at the name is replaced rather than followed.
    for (auto name : file_names)
        TRY(fs::write_atomic(workspace / name, agent::texts::rules));
    return {};
}

void cleanup(const std::filesystem::path& workspace)
{
    for (auto name : file_names) {
        std::error_code ignored;
        std::filesystem::remove(workspace / name, ignored);
    }
}

} // namespace agent_rules
