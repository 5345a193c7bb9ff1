/*
 * Builds this subsystem's rows of the router's command table. Each row gives a command name, how
 * the router runs it (R::Lane, R::Thread or R::LaneThenThread), its typed arguments and a handler.
 * The inline handlers read their arguments with args::text or args::u32 and forward to the
 * build_logs, apple, devices, distribution, permissions, readiness and archive functions, then
 * turn what comes back into JSON. A failure from any of those calls leaves through TRY as the
 * command's error, and commands with nothing to report answer a JSON null. The GitHub rows point
 * at handlers defined elsewhere instead of lambdas.
 */
#include "xcode/commands.h"

#include "xcode/apple.h"
#include "xcode/archive.h"
#include "xcode/build_logs.h"
#include "xcode/devices.h"
#include "xcode/distribution.h"
#include "xcode/github.h"
#include "xcode/github_push.h"
#include "xcode/readiness.h"

namespace xcode {

// A new table is built on every call. The only rows marked R::Lane are the three that read or
// clear a log; every other row with a lambda here is marked R::Thread.
router::Table commands()
{
    using R = router::Runs;
    using T = router::Type;
    // Xcode build, devices, shipping and GitHub.
    // clang-format off
    return {
        // The logs and screenshot a build and a launch leave in the workspace.
        {"read_build_log", R::Lane, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             return build_logs::read_build_log(app, args::text(a, "id"));
         }},
        {"open_build_log", R::Thread, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(build_logs::open_build_log(app, args::text(a, "id")));
             // nullptr becomes a JSON null answer, which tells the caller the action completed
             // without data.
             return nullptr;
         }},
        {"read_console_log", R::Lane, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             return build_logs::read_console_log(app, args::text(a, "id"));
         }},
        {"open_console_log", R::Thread, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             TRY(build_logs::open_console_log(app, args::text(a, "id")));
             return nullptr;
         }},
        {"clear_log", R::Lane, {{"id", T::Text}, {"which", T::Text}},
         [](app::App& app, const json& a) -> Result<json> {
             TRY(build_logs::clear_log(app, args::text(a, "id"), args::text(a, "which")));
             return nullptr;
         }},
        // A picture of megabytes is read and encoded on a thread of its own,
        // never holding the lane.
        {"project_thumbnail", R::Thread, {{"id", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // If there is no picture, the answer is null, not an error.
             auto png = TRY(build_logs::project_thumbnail(app, args::text(a, "id")));
             if (!png)
                 return nullptr;
             // The share is passed to answer_budget::keep_until_sent before the answer goes out.
             // The base64 text is moved into the JSON, so a text that may run to megabytes is not
             // copied again.
             answer_budget::keep_until_sent(std::move(png->share));
             return json(std::move(png->base64));
         }},
        // The keychain tool may take its whole time limit: commands that run
        // it wait on a thread of their own, never holding the lane.
        {"list_signing_teams", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             // This uses the same apple::list call as list_teams, but asks for the Signing list
             // instead of the Distribution one.
             auto teams = TRY(apple::list(apple::TeamList::Signing));
             return json_list(teams);
         }},
        {"list_teams", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             auto teams = TRY(apple::list(apple::TeamList::Distribution));
             return json_list(teams);
         }},
        {"list_simulators", R::Thread, {}, [](app::App&, const json&) -> Result<json> {
             // Connected devices come first, then simulators. A failure from either tool is the
             // command's error.
             auto simulators = TRY(devices::list());
             return json_list(simulators);
         }},
        {"boot_simulator", R::Thread, {{"udid", T::Text}}, [](app::App&, const json& a) -> Result<json> {
             // Blocks for as long as the shutdown and the boot take.
             TRY(devices::boot(args::text(a, "udid")));
             return nullptr;
         }},
        {"get_distribution", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // When the project has no distribution file yet, this answers the defaults.
             auto config = TRY(distribution::get(app, args::text(a, "projectId")));
             return json(distribution::to_json(config));
         }},
        {"set_distribution", R::Thread, {{"projectId", T::Text}, {"version", T::Text}, {"build", T::U32}},
         [](app::App& app, const json& a) -> Result<json> {
             // Refused before anything is read or written.
             auto build = args::u32(a, "build");
             // The trimmed version returned here, not the raw argument, is what gets stored. For
             // example, " 2.1 " with build 5 stores "2.1". A build of 0 is refused only after the
             // version has passed.
             auto version = TRY(distribution::check_version_and_build(args::text(a, "version"), build));
             TRY(distribution::set(app, args::text(a, "projectId"), version, build));
             return nullptr;
         }},
        {"detect_permissions", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             auto found = TRY(permissions::detect_for_project(app, args::text(a, "projectId")));
             return json_list(found);
         }},
        {"set_permissions", R::Thread, {{"projectId", T::Text}, {"items", T::ObjectList}},
         [](app::App& app, const json& a) -> Result<json> {
             // A parse error is wrapped with the argument and command names, for example "invalid
             // args `items` for command `set_permissions`: expected a sequence".
             auto items = permissions::items_from_json(a.at("items"));
             if (!items)
                 return fail("invalid args `items` for command `set_permissions`: " + items.error());
             // Every item is applied in one locked read, change and write of the distribution
             // file.
             TRY(permissions::set_permissions(app, args::text(a, "projectId"), *items));
             return nullptr;
         }},
        {"distribution_checklist", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // Answers the checklist items as a JSON list, in the order readiness::checklist
             // returns them.
             auto items = TRY(readiness::checklist(app, args::text(a, "projectId")));
             return json_list(items);
         }},
        {"ship", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // The ship result is converted with archive::to_json before it is answered.
             auto shipped = TRY(archive::run_ship(app, args::text(a, "projectId")));
             return json(archive::to_json(shipped));
         }},
        {"upload", R::Thread, {{"projectId", T::Text}}, [](app::App& app, const json& a) -> Result<json> {
             // Answers the upload confirmation as JSON.
             auto confirmation = TRY(archive::run_upload(app, args::text(a, "projectId")));
             return json(confirmation);
         }},
        {"github_start_device", R::LaneThenThread, {}, github::start_device_command},
        {"github_finish_device", R::Thread, {{"deviceCode", T::Text}, {"interval", T::U64}}, github::finish_device_command},
        {"github_status", R::Thread, {}, github::status_command},
        {"github_disconnect", R::Thread, {}, github::disconnect_command},
        {"github_push", R::Thread, {{"projectId", T::Text}, {"name", T::Text}}, github_push::command},
    };
    // clang-format on
}

} // namespace xcode
