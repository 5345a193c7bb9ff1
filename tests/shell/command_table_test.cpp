#include "command_call.h"
#include "shell/all_commands.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

using testing_support::TestApp;

namespace {

// The command names and modes the page relies on (s: sync, a: async).
constexpr const char* expected_modes = R"(
system_check a get_settings s set_settings s set_api_key s has_api_key s set_device_team s stop_build s
restart_app s list_projects s create_project s rename_project s delete_project s read_build_log s
open_build_log s read_console_log s open_console_log s clear_log s project_thumbnail s
list_signing_teams s list_teams s list_simulators a boot_simulator a get_distribution a set_distribution a
detect_permissions a set_permissions a distribution_checklist a ship a upload a github_start_device s
github_finish_device a github_status s github_disconnect s github_push a list_engines s build_app a
integrate_app a fix_build a rebuild a clean_build a plan_app a get_env s set_env s delete_env s list_code s
read_code_file s write_code_file s load_chat s save_chat s sign_in a current_user s sign_out s sync a
delete_cloud_project a push_code a supabase_projects a supabase_keys a supabase_create a provision_supabase a
forum_list a forum_create a forum_comment a forum_comments a forum_vote a forum_delete a
forum_delete_comment a submit_feedback a check_admin a admin_metrics a list_admin_feedback a get_aso a
set_aso a generate_aso a keyword_research a generate_icon a set_app_icon a get_app_icon a transcribe a
get_brand a set_brand a generate_brand a get_posts a generate_posts a get_post_images a
generate_post_image a app_search a app_lookup a app_lookup_by_bundle a app_reviews a app_chart a
market_movers a list_shots a capture_screenshot a caption_shot a caption_all a save_shots a save_caption s
delete_screenshot s suggest_next a
)";

// A value that passes the argument check for each type.
json valid_value(const router::Arg& arg)
{
    switch (arg.type) {
    case router::Type::Text:
    case router::Type::OptText:
        return "x";
    case router::Type::U32:
    case router::Type::OptU32:
    case router::Type::U64:
        return 7;
    case router::Type::OneOf:
        return arg.choices.back();
    case router::Type::Object:
    case router::Type::Record:
        return json::object();
    case router::Type::ObjectList:
    case router::Type::RecordList:
        return json::array();
    case router::Type::Any:
        return json::array({1, "two"});
    }
    return nullptr;
}

Result<json> call(const router::Router& router, app::App& app, const std::string& name, json a)
{
    std::promise<Result<json>> answer;
    auto future = answer.get_future();
    if (!router.dispatch(app, name, std::move(a), [&answer](Result<json> r) { answer.set_value(std::move(r)); }))
        return fail("unhandled");
    return future.get();
}

} // namespace

TEST(CommandTable, TableHasEveryCommandWithItsMode)
{
    std::map<std::string, char> expected;
    std::istringstream in(expected_modes);
    std::string name;
    char mode;
    while (in >> name >> mode)
        expected[name] = mode;
    ASSERT_EQ(expected.size(), 99u);

    auto table = router::all_commands();
    std::map<std::string, char> actual;
    for (const auto& c : table)
        EXPECT_TRUE(actual.emplace(std::string(c.name), c.mode == router::Mode::Sync ? 's' : 'a').second) << c.name;
    EXPECT_EQ(actual, expected);
}

TEST(CommandTable, SyncCommandsAnswerOnTheCallersThreadAndAsyncOnTheirOwn)
{
    TestApp t;
    auto table = router::all_commands();
    std::thread::id caller = std::this_thread::get_id();
    for (auto& row : table)
        row.run = [](app::App&, const json&) -> Result<json> {
            std::ostringstream id;
            id << std::this_thread::get_id();
            return id.str();
        };
    router::Router router(table);
    std::ostringstream caller_id;
    caller_id << caller;
    for (const auto& row : table) {
        json a = json::object();
        for (const auto& arg : row.args)
            a[arg.key] = valid_value(arg);
        auto answer = call(router, t.app(), std::string(row.name), a);
        ASSERT_TRUE(answer) << row.name << ": " << answer.error();
        // A sync command that waits on the network waits on its own thread.
        if (row.mode == router::Mode::Sync && row.waits == router::Waits::Briefly)
            EXPECT_EQ(*answer, caller_id.str()) << row.name;
        else
            EXPECT_NE(*answer, caller_id.str()) << row.name;
    }
}

TEST(CommandTable, RealCommandsRefuseBadArgumentsBeforeWork)
{
    TestApp t;
    router::Router router(router::all_commands());
    EXPECT_EQ(call(router, t.app(), "build_app", {{"engine", "gpt"}}).error(),
              "invalid args `engine` for command `build_app`: unknown variant "
              "`gpt`, expected one of `claude-code`, "
              "`codex`, `grok`");
    EXPECT_EQ(call(router, t.app(), "generate_posts", {{"projectId", "p"}, {"count", 2.5}}).error(),
              "invalid args `count` for command `generate_posts`: invalid type: "
              "floating point `2.5`, expected u32");
    EXPECT_EQ(call(router, t.app(), "generate_posts", {{"projectId", "p"}, {"count", -1}}).error(),
              "invalid args `count` for command `generate_posts`: invalid value: "
              "integer `-1`, expected u32");
}
