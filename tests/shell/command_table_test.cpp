/*
 * Checks the full command table against the page's expectations: each command's name and where it
 * runs, that the router runs each command on the thread its mode promises, and that real commands
 * turn away bad arguments with exact messages. The anonymous helpers build a passing value for
 * each argument type and turn the router's callback into a plain return value by waiting on a
 * promise.
 */
#include "command_call.h"
#include "shell/all_commands.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

using testing_support::TestApp;

namespace {

// The command names and where each runs, as the page relies on: l on the
// lane, n started on the lane and waiting on its own thread, t on its own
// thread, c at once (it only cancels).
constexpr const char* expected_modes = R"(
system_check t get_settings l set_settings l set_api_key l has_api_key l set_device_team l stop_build c
restart_app l list_projects l create_project l rename_project l delete_project l read_build_log l
open_build_log t read_console_log l open_console_log t clear_log l project_thumbnail t
list_signing_teams t list_teams t list_simulators t boot_simulator t get_distribution t set_distribution t
detect_permissions t set_permissions t distribution_checklist t ship t upload t github_start_device n
github_finish_device t github_status t github_disconnect t github_push t list_engines t build_app t
integrate_app t fix_build t rebuild t clean_build t plan_app t get_env t set_env t delete_env t list_code l
read_code_file l write_code_file l load_chat l save_chat l sign_in t current_user t sign_out t sync t
delete_cloud_project t push_code t supabase_projects t supabase_keys t supabase_create t provision_supabase t
forum_list t forum_create t forum_comment t forum_comments t forum_vote t forum_delete t
forum_delete_comment t submit_feedback t check_admin t admin_metrics t list_admin_feedback t get_aso t
set_aso t generate_aso t keyword_research t generate_icon t set_app_icon t get_app_icon t transcribe t
get_brand t set_brand t generate_brand t get_posts t generate_posts t get_post_images t
generate_post_image t app_search t app_lookup t app_lookup_by_bundle t app_reviews t app_chart t
market_movers t list_shots t capture_screenshot t caption_shot t caption_all t save_shots t save_caption l
delete_screenshot l suggest_next t
)";

// A value that passes the argument check for each type.
json valid_value(const router::Arg& arg)
{
    // OneOf takes its last listed choice, and Any gets a mixed array, since any shape should pass.
    switch (arg.type) {
    case router::Type::Text:
    case router::Type::OptText:
        return "x";
    case router::Type::U32:
    case router::Type::OptU32:
    case router::Type::U64:
        // 7 fits every integer type here, U32 and U64 alike.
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
    // Reached only for a type value outside the listed cases.
    return nullptr;
}

Result<json> call(const router::Router& router, app::App& app, const std::string& name, json a)
{
    std::promise<Result<json>> answer;
    auto future = answer.get_future();
    // When dispatch returns false, the call fails with "unhandled" without waiting on the future.
    if (!router.dispatch(app, name, std::move(a), [&answer](Result<json> r) { answer.set_value(std::move(r)); }))
        return fail("unhandled");
    return future.get();
}

} // namespace

TEST(CommandTable, TableHasEveryCommandWhereItRuns)
{
    std::map<std::string, char> expected;
    std::istringstream in(expected_modes);
    std::string name;
    char mode;
    // Reads name and letter pairs until the text runs out; the leading newline is only whitespace.
    while (in >> name >> mode)
        expected[name] = mode;
    // A repeated name would collapse in the map, so the count also catches duplicates in the
    // expected list.
    ASSERT_EQ(expected.size(), 99u);

    auto table = shell::all_commands();
    auto letter = [](router::Runs runs) {
        switch (runs) {
        case router::Runs::Lane:
            return 'l';
        case router::Runs::LaneThenThread:
            return 'n';
        case router::Runs::Thread:
            return 't';
        case router::Runs::AtOnce:
            return 'c';
        }
        return '?';
    };
    std::map<std::string, char> actual;
    for (const auto& c : table)
        EXPECT_TRUE(actual.emplace(std::string(c.name), letter(c.runs)).second) << c.name;
    EXPECT_EQ(actual, expected);
}

TEST(CommandTable, LaneCommandsAnswerOnTheCallersThreadAndTheRestOnTheirOwn)
{
    TestApp t;
    auto table = shell::all_commands();
    std::thread::id caller = std::this_thread::get_id();
    // Every body is replaced by one that answers with its own thread id as text, so each answer
    // tells where it ran.
    for (auto& row : table)
        row.run = [](app::App&, const json&) -> Result<json> {
            std::ostringstream id;
            id << std::this_thread::get_id();
            return id.str();
        };
    // Built after the replacement so that dispatch reaches the replaced bodies, not the real
    // commands.
    router::Router router(table);
    std::ostringstream caller_id;
    caller_id << caller;
    for (const auto& row : table) {
        json a = json::object();
        // Each declared argument gets a passing value, so the argument check lets the call through
        // to the body.
        for (const auto& arg : row.args)
            a[arg.key] = valid_value(arg);
        auto answer = call(router, t.app(), std::string(row.name), a);
        ASSERT_TRUE(answer) << row.name << ": " << answer.error();
        // Only Lane commands run on the caller's thread; LaneThenThread, Thread and AtOnce are
        // each expected to answer from another.
        if (row.runs == router::Runs::Lane)
            EXPECT_EQ(*answer, caller_id.str()) << row.name;
        else
            EXPECT_NE(*answer, caller_id.str()) << row.name;
    }
}

TEST(CommandTable, RealCommandsRefuseBadArgumentsBeforeWork)
{
    TestApp t;
    router::Router router(shell::all_commands());
    // The unknown variant is refused with the list of accepted engines, before the command does
    // any work.
    EXPECT_EQ(call(router, t.app(), "build_app", {{"engine", "gpt"}}).error(),
              "invalid args `engine` for command `build_app`: unknown variant "
              "`gpt`, expected one of `claude-code`, "
              "`codex`, `grok`");
    // A fractional count is refused as a floating point value, not rounded to 2.
    EXPECT_EQ(call(router, t.app(), "generate_posts", {{"projectId", "p"}, {"count", 2.5}}).error(),
              "invalid args `count` for command `generate_posts`: invalid type: "
              "floating point `2.5`, expected u32");
    // A negative count is refused as out of range for u32.
    EXPECT_EQ(call(router, t.app(), "generate_posts", {{"projectId", "p"}, {"count", -1}}).error(),
              "invalid args `count` for command `generate_posts`: invalid value: "
              "integer `-1`, expected u32");
}
