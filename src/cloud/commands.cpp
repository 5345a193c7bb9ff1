/*
 * Builds the cloud subsystem's rows of the router's command table. Each row gives a command name,
 * how it runs, its typed arguments, and a lambda that reads those arguments with args::text or
 * args::opt_u32, calls into sign-in, sync, code backup, database, provisioning, forum, feedback or
 * admin, and turns the answer into JSON. A failure passes through TRY unchanged, so the caller
 * sees the callee's own message. Commands with nothing to report answer null.
 */
#include "cloud/commands.h"

#include "cloud/admin.h"
#include "cloud/code_backup.h"
#include "cloud/database.h"
#include "cloud/database_provision.h"
#include "cloud/feedback.h"
#include "cloud/forum.h"
#include "cloud/session.h"
#include "cloud/sign_in.h"
#include "cloud/sync.h"

namespace cloud {

// Every row is marked R::Thread; the database rows among them block until the `supabase` tool
// ends, which may take up to its two-minute limit.
router::Table commands()
{
    using R = router::Runs;
    using T = router::Type;
    // Cloud account, sync and community.
    // clang-format off
    return {
        {"sign_in", R::Thread, {{"provider", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             auto user = TRY(do_sign_in(args::text(a, "provider")));
             return json(to_json(user.fill_avatar()));
         }},
        // The keychain tool may take its whole time limit: commands that run
        // it wait on a thread of their own, never holding the lane.
        {"current_user", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             auto user = TRY(current_user());
             // No signed-in user is an empty optional, answered as null rather than as a failure.
             return user ? json(to_json(*user)) : json(nullptr);
         }},
        {"sign_out", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             TRY(sign_out());
             return nullptr;
         }},
        {"sync", R::Thread, {}, [](app::App& app, const json&) -> Result<json> {
             auto summary = TRY(sync::run_sync(app));
             return json(sync::to_json(summary));
         }},
        {"delete_cloud_project", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(sync::delete_cloud_project(app, args::text(a, "projectId")));
             return nullptr;
         }},
        {"push_code", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The upload replaces the project's earlier backup; a project larger than
             // code_backup::max_backup (4 GiB) is refused before it is zipped.
             TRY(code_backup::backup(app, args::text(a, "projectId")));
             return nullptr;
         }},
        {"supabase_projects", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             auto projects = TRY(database::list_projects());
             return json_list(projects);
         }},
        {"supabase_keys", R::Thread, {{"projectRef", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // An unreadable key listing is not a failure here: the answer then carries the
             // project URL with an empty anonKey.
             auto creds = TRY(database::fetch_keys(args::text(a, "projectRef")));
             return json(database::to_json(creds));
         }},
        {"supabase_create", R::Thread, {{"name", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // The answer carries the generated dbPassword. Its anonKey stays empty if no key
             // appeared within 18 tries, 5 seconds apart.
             auto project = TRY(database::create_project(args::text(a, "name")));
             return json(database::to_json(project));
         }},
        {"provision_supabase", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // A missing or blank schema answers applied false with 0 statements, and nothing is
             // sent to the provider.
             auto outcome = TRY(provision::provision(app, args::text(a, "projectId")));
             return json(provision::to_json(outcome));
         }},
        // The community: forum, feedback and the administrator view.
        {"forum_list", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             auto list = TRY(forum::list());
             return json(forum::to_json(list));
         }},
        {"forum_create", R::Thread, {{"kind", T::Text}, {"title", T::Text}, {"body", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // These forum calls already return JSON, so their result is answered as it stands,
             // with no to_json step.
             return forum::create(args::text(a, "kind"), args::text(a, "title"), args::text(a, "body"));
         }},
        {"forum_comment", R::Thread, {{"postId", T::Text}, {"body", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             return forum::comment(args::text(a, "postId"), args::text(a, "body"));
         }},
        {"forum_comments", R::Thread, {{"postId", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             return forum::rest_get(forum::comments_path(args::text(a, "postId")));
         }},
        {"forum_vote", R::Thread, {{"postId", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             auto result = TRY(forum::vote(args::text(a, "postId")));
             return json(forum::to_json(result));
         }},
        {"forum_delete", R::Thread, {{"id", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // Both delete commands share authed_delete; only the path builder differs.
             TRY(forum::authed_delete(forum::post_delete_path(args::text(a, "id"))));
             return nullptr;
         }},
        {"forum_delete_comment", R::Thread, {{"id", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             TRY(forum::authed_delete(forum::comment_delete_path(args::text(a, "id"))));
             return nullptr;
         }},
        {"submit_feedback", R::Thread, {{"input", T::Record}}, [](app::App&, const json& a) -> Result<json> {
             auto input = feedback::input_from(a.at("input"));
             // If input_from rejects the `input` record, the failure names both the argument and
             // the command, and nothing is submitted.
             if (!input)
                 return fail("invalid args `input` for command `submit_feedback`: " + input.error());
             TRY(feedback::submit(std::move(*input)));
             return nullptr;
         }},
        {"check_admin", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             bool is_admin = TRY(admin::check_admin());
             return json(is_admin);
         }},
        {"admin_metrics", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             return admin::metrics();
         }},
        {"list_admin_feedback", R::Thread, {{"limit", T::OptU32}}, [](app::App&, const json& a) -> Result<json> {
             // When `limit` is absent, 50 is used: {} lists up to 50 rows, and {"limit": 10} lists
             // up to 10.
             auto rows = TRY(admin::list_feedback(args::opt_u32(a, "limit").value_or(50)));
             return json_list(rows);
         }},
    };
    // clang-format on
}

} // namespace cloud
