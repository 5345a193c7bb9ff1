#pragma once

// The last agent conversation per project and engine, kept in the project
// folder's `agent-sessions.json` (engine name -> session id), so the next
// request to the same engine continues it. Changes read and write the file
// under its lock, so runs of two engines that end at once both keep theirs.

#include "agent/engine.h"
#include "core/project.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace session {

using Sessions = std::map<std::string, std::string>;

// The stored map; empty when the file does not exist. A file that exists and
// is not a readable JSON object of texts is a failure naming it, and nothing
// here writes over it.
Result<Sessions> read(const project::ProjectStore& store, std::string_view project_id);

// The session stored for the engine, or none; a file that cannot be read is
// a failure naming it, so a run never starts over a conversation it could
// not see.
Result<std::optional<std::string>> load(const project::ProjectStore& store, std::string_view project_id,
                                        engine::Engine engine);

// Stores the engine's session id, replacing an earlier one; does nothing
// without an id. A failed write is ignored.
void save(const project::ProjectStore& store, std::string_view project_id, engine::Engine engine,
          const std::optional<std::string>& session_id);

// Forgets the engine's session; the file is written only when it had one.
// A failed write is ignored.
void clear(const project::ProjectStore& store, std::string_view project_id, engine::Engine engine);

} // namespace session
