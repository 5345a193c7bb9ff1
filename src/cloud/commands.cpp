#include "cloud/commands.h"

namespace cloud {

router::Table commands()
{
    using M = router::Mode;
    using T = router::Type;
    // Cloud account, sync and community. Rows whose handler is empty answer "not
    // available yet".
    // clang-format off
    return {
        {"sign_in", M::Async, {{"provider", T::Text}}, {}},
        {"current_user", M::Sync, {}, {}},
        {"sign_out", M::Sync, {}, {}},
        {"sync", M::Async, {}, {}},
        {"delete_cloud_project", M::Async, {{"projectId", T::Text}}, {}},
        {"push_code", M::Async, {{"projectId", T::Text}}, {}},
        {"supabase_projects", M::Async, {}, {}},
        {"supabase_keys", M::Async, {{"projectRef", T::Text}}, {}},
        {"supabase_create", M::Async, {{"name", T::Text}}, {}},
        {"provision_supabase", M::Async, {{"projectId", T::Text}}, {}},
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
