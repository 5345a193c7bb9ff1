#include "xcode/commands.h"

#include "xcode/devices.h"

namespace xcode {

router::Table commands()
{
    using M = router::Mode;
    using T = router::Type;
    // Xcode build, devices, shipping and GitHub. Rows whose handler is empty answer "not available yet".
    return {
        {"list_signing_teams", M::Sync, {}, {}},
        {"list_teams", M::Sync, {}, {}},
        {"list_simulators", M::Async, {}, [](app::App&, const json&) -> Result<json> {
             json list = json::array();
             for (auto& s : TRY(devices::list()))
                 list.push_back(json(devices::to_json(s)));
             return list;
         }},
        {"boot_simulator", M::Async, {{"udid", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             TRY(devices::boot(args::text(a, "udid")));
             return nullptr;
         }},
        {"get_distribution", M::Async, {{"projectId", T::Text}}, {}},
        {"set_distribution", M::Async, {{"projectId", T::Text}, {"version", T::Text}, {"build", T::U32}}, {}},
        {"detect_permissions", M::Async, {{"projectId", T::Text}}, {}},
        {"set_permissions", M::Async, {{"projectId", T::Text}, {"items", T::ObjectList}}, {}},
        {"distribution_checklist", M::Async, {{"projectId", T::Text}}, {}},
        {"ship", M::Async, {{"projectId", T::Text}}, {}},
        {"upload", M::Async, {{"projectId", T::Text}}, {}},
        {"github_start_device", M::Sync, {}, {}},
        {"github_finish_device", M::Async, {{"deviceCode", T::Text}, {"interval", T::U64}}, {}},
        {"github_status", M::Sync, {}, {}},
        {"github_disconnect", M::Sync, {}, {}},
        {"github_push", M::Async, {{"projectId", T::Text}, {"name", T::Text}}, {}},
    };
}

} // namespace xcode
