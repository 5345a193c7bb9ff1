#include "core/commands.h"

#include "core/cancel.h"
#include "core/core_texts.h"
#include "core/project_store.h"
#include "core/requirements.h"
#include "core/settings.h"

namespace core {

router::Table commands()
{
    using M = router::Mode;
    using T = router::Type;
    // Application core. Rows whose handler is empty answer "not available yet".
    return {
        {"system_check", M::Async, {}, [](app::App&, const json&) -> Result<json> {
             json rows = json::array();
             for (const auto& r : requirements::check())
                 rows.push_back(json(requirements::to_json(r)));
             return rows;
         }},
        {"get_settings", M::Sync, {}, [](app::App& app, const json&) -> Result<json> {
             return json(settings::to_json(settings::current(app)));
         }},
        {"set_settings", M::Sync, {{"teamId", T::Text}, {"bundlePrefix", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             TRY(settings::set_settings(app, args::text(a, "teamId"), args::text(a, "bundlePrefix")));
             return nullptr;
         }},
        {"set_api_key", M::Sync, {{"keyId", T::Text}, {"issuerId", T::Text}, {"p8", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             TRY(settings::set_api_key(app, args::text(a, "keyId"), args::text(a, "issuerId"),
                                       args::text(a, "p8")));
             return nullptr;
         }},
        {"has_api_key", M::Sync, {}, [](app::App& app, const json&) -> Result<json> {
             return settings::has_api_key(app);
         }},
        {"set_device_team", M::Sync, {{"teamId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(settings::set_device_team(app, args::text(a, "teamId")));
             return nullptr;
         }},
        {"stop_build", M::Sync, {{"projectId", T::Text}}, [](app::App&, const json& a) {
             return cancel::stop_build_command(args::text(a, "projectId"));
         }},
        {"restart_app", M::Sync, {}, [](app::App& app, const json&) -> Result<json> {
             // Relaunches the process; only a failed relaunch comes back.
             if (app.shell.restart)
                 app.shell.restart();
             return fail(std::string(core::texts::restart_failed));
         }},
        {"list_projects", M::Sync, {}, [](app::App& app, const json&) -> Result<json> {
             return json_list(TRY(project::list_projects(app)));
         }},
        {"create_project", M::Sync, {{"name", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             return json(project::to_json(TRY(project::create_project(app, args::text(a, "name")))));
         }},
        {"rename_project", M::Sync, {{"id", T::Text}, {"name", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             return json(project::to_json(
                 TRY(project::rename_project(app, args::text(a, "id"), args::text(a, "name")))));
         }},
        {"delete_project", M::Sync, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(project::delete_project(app, args::text(a, "id")));
             return nullptr;
         }},
        {"read_build_log", M::Sync, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             return TRY(project::read_build_log(app, args::text(a, "id")));
         }},
        {"open_build_log", M::Sync, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(project::open_build_log(app, args::text(a, "id")));
             return nullptr;
         }},
        {"read_console_log", M::Sync, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             return TRY(project::read_console_log(app, args::text(a, "id")));
         }},
        {"open_console_log", M::Sync, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(project::open_console_log(app, args::text(a, "id")));
             return nullptr;
         }},
        {"clear_log", M::Sync, {{"id", T::Text}, {"which", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             TRY(project::clear_log(app, args::text(a, "id"), args::text(a, "which")));
             return nullptr;
         }},
        {"project_thumbnail", M::Sync, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto png = TRY(project::project_thumbnail(app, args::text(a, "id")));
             return png ? json(*png) : json(nullptr);
         }},
    };
}

} // namespace core
