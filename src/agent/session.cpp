/*
 * Keeps one session id per engine name for each project in a JSON file in the project's folder.
 * read validates the whole file, and load looks up one engine's entry in it. save and clear take
 * the file's lock, read the file again under that lock, change one entry and write the map back
 * compactly.
 */
#include "agent/session.h"

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/stored_json.h"

namespace session {

namespace {

constexpr const char* sessions_file = "agent-sessions.json";

void write(const std::filesystem::path& project_dir, const Sessions& sessions)
{
    // A failed write only costs the next run its conversation.
    (void)fs::write_json(project_dir / sessions_file, json(sessions), fs::JsonStyle::Compact);
}

} // namespace

Result<Sessions> read(const project::ProjectStore& store, std::string_view project_id)
{
    auto dir = TRY(store.project_dir(project_id));
    const auto path = dir / sessions_file;
    auto stored = TRY(stored_json::read(path));
    Sessions sessions;
    // No file gives an empty map, not a failure.
    if (!stored)
        return sessions;
    if (!stored->is_object())
        return fail(stored_json::unreadable(path, stored_json::wrong_type(*stored, "a map")));
    // The first value that is not a string fails the whole read, so save and clear leave such a
    // file untouched.
    for (const auto& [engine, id] : stored->items()) {
        if (!id.is_string())
            return fail(stored_json::unreadable(path, stored_json::wrong_type(id, "a string")));
        sessions[engine] = id.get<std::string>();
    }
    return sessions;
}

Result<std::optional<std::string>> load(const project::ProjectStore& store, std::string_view project_id,
                                        engine::Engine engine)
{
    auto sessions = TRY(read(store, project_id));
    // Entries are keyed by the engine's name, the same key save and clear use.
    auto it = sessions.find(std::string(engine::name(engine)));
    if (it == sessions.end())
        return std::optional<std::string>();
    return std::optional(it->second);
}

void save(const project::ProjectStore& store, std::string_view project_id, engine::Engine engine,
          const std::optional<std::string>& session_id)
{
    if (!session_id)
        return;
    auto dir = store.project_dir(project_id);
    if (!dir)
        return;
    // The lock covers the read, the change and the write, so two engines saving at once cannot
    // overwrite each other's entry with a stale map.
    file_lock::Guard lock(*dir / sessions_file);
    auto sessions = read(store, project_id);
    // A file that cannot be read is left as it is.
    if (!sessions)
        return;
    (*sessions)[std::string(engine::name(engine))] = *session_id;
    write(*dir, *sessions);
}

void clear(const project::ProjectStore& store, std::string_view project_id, engine::Engine engine)
{
    auto dir = store.project_dir(project_id);
    if (!dir)
        return;
    file_lock::Guard lock(*dir / sessions_file);
    auto sessions = read(store, project_id);
    // erase returns 0 when the engine had no entry; the file is then not written at all.
    if (!sessions || sessions->erase(std::string(engine::name(engine))) == 0)
        return;
    write(*dir, *sessions);
}

} // namespace session
