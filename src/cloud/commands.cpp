#include "cloud/commands.h"

#include "cloud/code_backup.h"
#include "cloud/database.h"
#include "cloud/database_provision.h"
#include "cloud/session.h"
#include "cloud/sign_in.h"
#include "cloud/sync.h"

namespace cloud {

router::Table commands()
{
    using M = router::Mode;
    using T = router::Type;
    // Cloud account, sync and community. Rows whose handler is empty answer "not
    // available yet".
    // clang-format off
    return {
        {"sign_in", M::Async, {{"provider", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             auto user = TRY(do_sign_in(args::text(a, "provider")));
             return json(to_json(user.fill_avatar()));
         }},
        {"current_user", M::Sync, {}, [](app::App&, const json&) -> Result<json> {
             auto user = current_user();
             return user ? json(to_json(*user)) : json(nullptr);
         }},
        {"sign_out", M::Sync, {}, [](app::App&, const json&) -> Result<json> {
             sign_out();
             return nullptr;
         }},
        {"sync", M::Async, {}, [](app::App& app, const json&) -> Result<json> {
             auto summary = TRY(sync::run_sync(app));
             return json(sync::to_json(summary));
         }},
        {"delete_cloud_project", M::Async, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(sync::delete_cloud_project(app, args::text(a, "projectId")));
             return nullptr;
         }},
        {"push_code", M::Async, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(code::backup(app, args::text(a, "projectId")));
             return nullptr;
         }},
        {"supabase_projects", M::Async, {}, [](app::App&, const json&) -> Result<json> {
             auto projects = TRY(supabase::list_projects());
             return json_list(projects);
         }},
        {"supabase_keys", M::Async, {{"projectRef", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             auto creds = TRY(supabase::fetch_keys(args::text(a, "projectRef")));
             return json(supabase::to_json(creds));
         }},
        {"supabase_create", M::Async, {{"name", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             auto project = TRY(supabase::create_project(args::text(a, "name")));
             return json(supabase::to_json(project));
         }},
        {"provision_supabase", M::Async, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto outcome = TRY(provision::provision(app, args::text(a, "projectId")));
             return json(provision::to_json(outcome));
         }},
        {"forum_list", M::Async, {}, {}},
        {"forum_create", M::Async, {{"kind", T::Text}, {"title", T::Text}, {"body", T::Text}}, {}},
        {"forum_comment", M::Async, {{"postId", T::Text}, {"body", T::Text}}, {}},
        {"forum_comments", M::Async, {{"postId", T::Text}}, {}},
        {"forum_vote", M::Async, {{"postId", T::Text}}, {}},
        {"forum_delete", M::Async, {{"id", T::Text}}, {}},
        {"forum_delete_comment", M::Async, {{"id", T::Text}}, {}},
        {"submit_feedback", M::Async, {{"input", T::Record}}, {}},
        {"check_admin", M::Async, {}, {}},
        {"admin_metrics", M::Async, {}, {}},
        {"list_admin_feedback", M::Async, {{"limit", T::OptU32}}, {}},
    };
    // clang-format on
}

} // namespace cloud
