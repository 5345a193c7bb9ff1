#include "core/commands.h"

namespace core {

router::Table commands()
{
    using M = router::Mode;
    using T = router::Type;
    // Application core. Rows whose handler is empty answer "not available yet".
    return {
        {"system_check", M::Async, {}, {}},
        {"get_settings", M::Sync, {}, {}},
        {"set_settings", M::Sync, {{"teamId", T::Text}, {"bundlePrefix", T::Text}}, {}},
        {"set_api_key", M::Sync, {{"keyId", T::Text}, {"issuerId", T::Text}, {"p8", T::Text}}, {}},
        {"has_api_key", M::Sync, {}, {}},
        {"set_device_team", M::Sync, {{"teamId", T::Text}}, {}},
        {"stop_build", M::Sync, {{"projectId", T::Text}}, {}},
        {"restart_app", M::Sync, {}, [](app::App& app, const json&) -> Result<json> {
             // Relaunches the process; only a failed relaunch comes back.
             if (app.shell.restart)
                 app.shell.restart();
             return fail("Couldn't restart Tallox.");
         }},
        {"list_projects", M::Sync, {}, {}},
        {"create_project", M::Sync, {{"name", T::Text}}, {}},
        {"rename_project", M::Sync, {{"id", T::Text}, {"name", T::Text}}, {}},
        {"delete_project", M::Sync, {{"id", T::Text}}, {}},
        {"read_build_log", M::Sync, {{"id", T::Text}}, {}},
        {"open_build_log", M::Sync, {{"id", T::Text}}, {}},
        {"read_console_log", M::Sync, {{"id", T::Text}}, {}},
        {"open_console_log", M::Sync, {{"id", T::Text}}, {}},
        {"clear_log", M::Sync, {{"id", T::Text}, {"which", T::Text}}, {}},
        {"project_thumbnail", M::Sync, {{"id", T::Text}}, {}},
    };
}

} // namespace core
