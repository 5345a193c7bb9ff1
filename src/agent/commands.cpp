#include "agent/commands.h"

#include "agent/chat.h"
#include "agent/codeview.h"
#include "agent/engine.h"
#include "agent/env.h"
#include "agent/generate.h"
#include "agent/plan.h"
#include "core/cancel.h"

#include <vector>

namespace agent {

namespace {

// The `engine` argument's values: every engine's name, in engine order.
std::span<const std::string_view> engine_names()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (auto engine : engine::all_engines)
            out.push_back(engine::name(engine));
        return out;
    }();
    return names;
}

// A generation or rebuild is a new run from the moment its request arrives:
// a Stop arriving after that stops it, however late its thread starts.
void new_run(const json& a)
{
    cancel::begin(args::text(a, "projectId"));
}

} // namespace

router::Table commands()
{
    using R = router::Runs;
    using T = router::Type;
    const router::Arg engine_arg{"engine", T::OneOf, engine_names()};
    // Agent generation, projects code, chat and environment.
    // clang-format off
    return {
        {"list_engines", R::Thread, {}, [](app::App&, const json&) -> Result<json> { return engine::list_engines(); }},
        {"build_app", R::Thread, {engine_arg, {"model", T::OptText}, {"projectId", T::Text}, {"prompt", T::Text}, {"images", T::RecordList}, {"device", T::OptText}}, generate::build_app_command, new_run},
        {"integrate_app", R::Thread, {engine_arg, {"model", T::OptText}, {"projectId", T::Text}, {"prompt", T::Text}, {"images", T::RecordList}, {"device", T::OptText}}, generate::integrate_app_command, new_run},
        {"fix_build", R::Thread, {engine_arg, {"model", T::OptText}, {"projectId", T::Text}, {"device", T::OptText}}, generate::fix_build_command, new_run},
        {"rebuild", R::Thread, {{"projectId", T::Text}, {"device", T::OptText}}, generate::rebuild_command, new_run},
        {"clean_build", R::Thread, {{"projectId", T::Text}}, generate::clean_build_command},
        {"plan_app", R::Thread, {engine_arg, {"model", T::OptText}, {"projectId", T::Text}, {"prompt", T::Text}}, plan::plan_app_command},
        // The values are in the keychain, whose tool may take its whole time
        // limit: off the lane.
        {"get_env", R::Thread, {{"projectId", T::Text}}, env::get_env},
        {"set_env", R::Thread, {{"projectId", T::Text}, {"key", T::Text}, {"value", T::Text}}, env::set_env},
        {"delete_env", R::Thread, {{"projectId", T::Text}, {"key", T::Text}}, env::delete_env},
        {"list_code", R::Lane, {{"projectId", T::Text}}, codeview::list_code_command},
        {"read_code_file", R::Lane, {{"projectId", T::Text}, {"path", T::Text}}, codeview::read_code_file_command},
        {"write_code_file", R::Lane, {{"projectId", T::Text}, {"path", T::Text}, {"content", T::Text}}, codeview::write_code_file_command},
        {"load_chat", R::Lane, {{"projectId", T::Text}}, chat::load_chat_command},
        {"save_chat", R::Lane, {{"projectId", T::Text}, {"messages", T::Any}}, chat::save_chat_command},
    };
    // clang-format on
}

} // namespace agent
