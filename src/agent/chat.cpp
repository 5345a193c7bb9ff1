#include "agent/chat.h"

#include "core/project.h"
#include "core/router.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/stored_json.h"

#include <exception>
#include <system_error>

namespace chat {

namespace {

// {root}/{id}/chat.json of the project store.
Result<std::filesystem::path> chat_path(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    auto dir = TRY(store.project_dir(project_id));
    return dir / "chat.json";
}

} // namespace

Result<std::optional<json>> find_chat(const app::App& app, std::string_view project_id)
{
    auto path = TRY(chat_path(app, project_id));
    auto stored = TRY(stored_json::read(path));
    // The page reads a list; anything else would be shown as an empty chat
    // and saved over. Null holds no messages: a sync stores it for a cloud
    // chat without any, and sends it back as it is.
    if (stored && !stored->is_array() && !stored->is_null())
        return fail(stored_json::unreadable(path, stored_json::wrong_type(*stored, "a sequence")));
    return stored;
}

Result<json> load_chat(const app::App& app, std::string_view project_id)
{
    auto stored = TRY(find_chat(app, project_id));
    return stored ? std::move(*stored) : json::array();
}

Result<void> save_chat(const app::App& app, std::string_view project_id, const json& messages)
{
    auto path = TRY(chat_path(app, project_id));
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    return save_chat_in(path.parent_path(), messages);
}

Result<void> save_chat_in(const std::filesystem::path& project_dir, json messages)
{
    const auto path = project_dir / "chat.json";
    // Stored with every object's keys ascending, as readers of the file expect.
    file_lock::Guard lock(path);
    return fs::write_json(path, sorted_keys(std::move(messages)), fs::JsonStyle::Compact);
}

Result<json> load_chat_command(app::App& app, const json& a)
{
    return load_chat(app, args::text(a, "projectId"));
}

Result<json> save_chat_command(app::App& app, const json& a)
{
    TRY(save_chat(app, args::text(a, "projectId"), a.at("messages")));
    return nullptr;
}

} // namespace chat
