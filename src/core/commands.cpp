/*
 * Builds the core's rows of the command table: each row pairs a command name with how it runs (on
 * a thread, on a lane, or at once), the text arguments it declares, and a handler that takes the
 * app and the argument object and answers JSON or a failure. Handlers hand the work to the
 * requirements, settings, project and cancel modules, pass their errors on through TRY, and answer
 * null for commands that only change state. The stop_build row alone has a second function, which
 * runs as the request arrives, before its handler has a thread.
 */
#include "core/commands.h"

#include "core/cancel.h"
#include "core/core_texts.h"
#include "core/project.h"
#include "core/requirements.h"
#include "core/settings.h"

namespace core {

router::Table commands()
{
    using R = router::Runs;
    using T = router::Type;
    // Application core.
    // clang-format off
    return {
        {"system_check", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             // A failed check fails the whole command; otherwise each requirement found becomes
             // one element of the answer array, kept in the order check returned them.
             auto found = TRY(requirements::check());
             json rows = json::array();
             for (const auto& r : found)
                 rows.push_back(json(requirements::to_json(r)));
             return rows;
         }},
        {"get_settings", R::Lane, {}, [](app::App& app, const json&) -> Result<json> {
             auto s = TRY(settings::read(app));
             return json(settings::to_json(s));
         }},
        {"set_settings", R::Lane, {{"teamId", T::Text}, {"bundlePrefix", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             TRY(settings::set_settings(app, args::text(a, "teamId"), args::text(a, "bundlePrefix")));
             return nullptr;
         }},
        {"set_api_key", R::Lane, {{"keyId", T::Text}, {"issuerId", T::Text}, {"p8", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             TRY(settings::set_api_key(app, args::text(a, "keyId"), args::text(a, "issuerId"),
                                       args::text(a, "p8")));
             return nullptr;
         }},
        {"has_api_key", R::Lane, {}, [](app::App& app, const json&) -> Result<json> {
             // The answer is a bare JSON boolean rather than an object.
             bool has = TRY(settings::has_api_key(app));
             return has;
         }},
        {"set_device_team", R::Lane, {{"teamId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(settings::set_device_team(app, args::text(a, "teamId")));
             return nullptr;
         }},
        {"stop_build", R::AtOnce, {{"projectId", T::Text}},
         [](app::App&, const json& a) { return cancel::stop_build_command(args::text(a, "projectId")); },
         [](const json& a) { cancel::stop_groups(args::text(a, "projectId")); }},
        {"restart_app", R::Lane, {}, [](app::App& app, const json&) -> Result<json> {
             // Relaunches the process; only a failed relaunch comes back.
             if (app.shell.restart)
                 app.shell.restart();
             // Reached only if the shell has no restart function or its restart came back, so
             // getting here always means the relaunch did not happen.
             return fail(std::string(core::texts::restart_failed));
         }},
        {"list_projects", R::Lane, {}, [](app::App& app, const json&) -> Result<json> {
             auto listed = TRY(project::list_projects(app));
             return project::to_json(listed);
         }},
        {"create_project", R::Lane, {{"name", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto created = TRY(project::create_project(app, args::text(a, "name")));
             // The new project is answered in the same JSON form that list_projects uses for each
             // entry.
             return json(project::to_json(created));
         }},
        {"rename_project", R::Lane, {{"id", T::Text}, {"name", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             auto renamed = TRY(project::rename_project(app, args::text(a, "id"), args::text(a, "name")));
             return json(project::to_json(renamed));
         }},
        {"delete_project", R::Lane, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(project::delete_project(app, args::text(a, "id")));
             return nullptr;
         }},
    };
    // clang-format on
}

} // namespace core
