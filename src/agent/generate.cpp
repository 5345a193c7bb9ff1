#include "agent/generate.h"

#include "agent/agent_rules.h"
#include "agent/agent_texts.h"
#include "agent/generate_texts.h"
#include "agent/session.h"
#include "core/cancel.h"
#include "core/events.h"
#include "core/router.h"
#include "core/settings.h"
#include "platform/base64.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/text_util.h"
#include "platform/utf8.h"
#include "xcode/build_logs.h"
#include "xcode/github_push.h"
#include "xcode/ios_build.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

namespace generate {

namespace stdfs = std::filesystem;
using agent::texts::fill;

namespace {

constexpr const char* attachments_folder = ".tallox-attachments";

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

Result<std::string> text_field(const json& value, const char* key)
{
    auto it = value.find(key);
    if (it == value.end())
        return fail(fill(texts::image_missing_key, {key}));
    if (!it->is_string())
        return fail(fill(texts::image_not_text, {key}));
    return it->get<std::string>();
}

// The last component of a path as a file name, or none when the path ends in
// ".." or has no name at all.
std::optional<std::string_view> last_component(std::string_view path)
{
    std::optional<std::string_view> last;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = std::min(path.find('/', pos), path.size());
        auto part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".")
            last = part;
        pos = end + 1;
    }
    if (last == "..")
        return std::nullopt;
    return last;
}

bool is_failed(const ios::RunResult& run)
{
    return run.report.outcome == ios::build::BuildOutcome::Failed;
}

std::vector<std::string> keys_of(const std::vector<env::EnvVar>& vars)
{
    std::vector<std::string> keys;
    keys.reserve(vars.size());
    for (const auto& var : vars)
        keys.push_back(var.key);
    return keys;
}

Result<engine::Agent> agent_from(const json& a)
{
    auto engine = TRY(engine::from_name(args::text(a, "engine")));
    return engine::Agent::make(engine, args::opt_text(a, "model"));
}

// build_app and integrate_app: the same arguments, one mode apart.
Result<json> request_command(app::App& app, const json& a, Mode mode)
{
    // Every argument is checked before anything is stored: a refused request
    // leaves no attachment behind.
    auto images = TRY(images_from_json(a.at("images")));
    auto target = TRY(target_from(app, args::opt_text(a, "device")));
    auto project_id = args::text(a, "projectId");
    auto agent = TRY(agent_from(a));
    auto task = TRY(with_attachments(app, project_id, args::text(a, "prompt"), images));
    auto result = TRY(run_generate(app, agent, project_id, task, mode, target));
    return json(to_json(result));
}

} // namespace

// ---- records ----------------------------------------------------------------

namespace {

// An object with "name" and "data" (other keys ignored), or a pair of texts.
Result<ImageInput> image_from_json(const json& value)
{
    if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string())
        return ImageInput{value[0].get<std::string>(), value[1].get<std::string>()};
    if (!value.is_object())
        return fail(std::string(texts::image_shape));
    auto name = TRY(text_field(value, "name"));
    auto data = TRY(text_field(value, "data"));
    return ImageInput{std::move(name), std::move(data)};
}

} // namespace

Result<std::vector<ImageInput>> images_from_json(const json& list)
{
    if (!list.is_array())
        return fail(fill(texts::bad_image, {"list", texts::image_shape}));
    std::vector<ImageInput> images;
    for (size_t i = 0; i < list.size(); ++i) {
        auto image = image_from_json(list[i]);
        if (!image)
            return fail(fill(texts::bad_image, {std::to_string(i + 1), image.error()}));
        images.push_back(std::move(*image));
    }
    return images;
}

json to_json(const GenerateResult& result)
{
    json out = json::object();
    out["agent_summary"] = utf8::lossy(result.agent_summary);
    out["run"] = ios::to_json(result.run);
    out["repair_attempts"] = result.repair_attempts;
    out["usage"] = result.usage ? engine::to_json(*result.usage) : json(nullptr);
    return out;
}

AgentRulesGuard::AgentRulesGuard(std::filesystem::path workspace)
    : m_workspace(std::move(workspace))
{
}

AgentRulesGuard::~AgentRulesGuard()
{
    agent_rules::cleanup(m_workspace);
}

// ---- the pieces of a request
// --------------------------------------------------

Result<ios::Target> target_from(const app::App& app, const std::optional<std::string>& device)
{
    if (!device || device->empty())
        return ios::Target::simulator();
    auto s = TRY(settings::read(app));
    const std::string& team = s.device_team_id.empty() ? s.team_id : s.device_team_id;
    if (team.empty())
        return fail(std::string(texts::no_device_team));
    return ios::Target::device(*device, team);
}

std::string attachment_file_name(std::string_view name, size_t position)
{
    std::string safe;
    if (auto last = last_component(name))
        for (char c : *last)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
                || c == '_')
                safe += c;
    if (safe.empty())
        return "attachment-" + std::to_string(position);
    return std::to_string(position) + "-" + safe;
}

Result<std::string> with_attachments(const app::App& app, std::string_view project_id, const std::string& request,
                                     const std::vector<ImageInput>& images)
{
    if (images.empty())
        return request;
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    // Reached beneath the workspace without following links: a link planted
    // at the folder's name (or above it) stores nothing anywhere.
    auto root = beneath::open_root(workspace);
    if (!root)
        return request;
    auto folder = beneath::make_dirs(*root, attachments_folder);
    if (!folder)
        return request;

    std::vector<std::string> stored;
    for (size_t i = 0; i < images.size(); ++i) {
        std::string_view payload = images[i].data;
        if (auto comma = payload.find(','); comma != std::string_view::npos)
            payload.remove_prefix(comma + 1);
        auto bytes = base64::decode(text_util::trim(payload));
        if (!bytes)
            continue;
        auto name = attachment_file_name(images[i].name, i);
        // Renamed into place, so a link left at that name is replaced, never
        // written through.
        if (!beneath::write_atomic(*folder, name, *bytes))
            continue;
        stored.push_back((workspace / attachments_folder / name).string());
    }
    if (stored.empty())
        return request;
    return fill(texts::attachments, {request, join(stored, texts::attachment_separator)});
}

namespace {

// The project's environment values, written into the workspace's Env.swift.
Result<std::vector<env::EnvVar>> prepare_env(const project::ProjectStore& store, const std::string& project_id,
                                             const std::filesystem::path& workspace)
{
    auto project_dir = TRY(store.project_dir(project_id));
    auto vars = TRY(env::list_vars(project_dir, project_id));
    TRY(env::materialize(workspace, vars));
    return vars;
}

} // namespace

std::string request_prompt(Mode mode, std::string_view app_name, std::string_view task,
                           const std::vector<std::string>& env_keys)
{
    auto prompt = fill(mode == Mode::Build ? texts::build_prompt : texts::integration_prompt, {app_name, task});
    if (!env_keys.empty())
        prompt += "\n" + fill(texts::env_line, {join(env_keys, texts::env_key_separator)});
    return prompt;
}

std::string build_repair_prompt(const std::vector<std::string>& errors, size_t max_bytes)
{
    const size_t frame = fill(texts::repair_prompt, {""}).size();
    size_t room = max_bytes > frame ? max_bytes - frame : 0;
    std::unordered_set<std::string_view> seen;
    std::string listed;
    for (const auto& line : errors) {
        if (!seen.insert(line).second)
            continue;
        size_t need = line.size() + (listed.empty() ? 0 : 1);
        if (need > room) {
            // One line longer than all the room still tells the agent more
            // than none: its start, cut on a character boundary.
            if (listed.empty()) {
                size_t cut = room;
                while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
                    --cut;
                listed = line.substr(0, cut);
            }
            break;
        }
        if (!listed.empty())
            listed += '\n';
        listed += line;
        room -= need;
    }
    return fill(texts::repair_prompt, {listed});
}

bool dependency_failure(const std::vector<std::string>& errors)
{
    return std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line.find("/SourcePackages/") != std::string::npos || line.find("/checkouts/") != std::string::npos;
    });
}

std::string clean_summary(std::string_view text)
{
    std::string kept;
    bool first = true;
    for (auto line : text_util::lines(text)) {
        auto lower = text_util::lower_ascii(line);
        bool noise = std::any_of(texts::summary_noise.begin(), texts::summary_noise.end(),
                                 [&](std::string_view word) { return lower.find(word) != std::string::npos; });
        if (noise)
            continue;
        if (!first)
            kept += '\n';
        kept += line;
        first = false;
    }
    return std::string(text_util::trim(kept));
}

// ---- the generation
// -------------------------------------------------------------

namespace {

// The build's screenshot thread belongs to the App, so shutdown joins it.
ios::BuildOptions owned_by(app::App& app, ios::BuildOptions options)
{
    if (!options.background)
        options.background = &app.tasks;
    return options;
}

// The reporter of a generation or rebuild, counting the Stops so far. The
// stopped mark was cleared as the request arrived; the run looks at it
// before each step, and a Stop landing between a look and the step's child
// registering (where it kills nothing) is caught by the count: the runner
// ends that child as it starts.
progress::SharedReporter run_reporter(app::App& app, const std::string& project_id)
{
    auto reporter = std::make_shared<progress::Reporter>(*events::make_reporter(app, project_id));
    reporter->stops_seen = cancel::stop_count(project_id);
    return reporter;
}

} // namespace

Result<GenerateResult> run_generate(app::App& app, const engine::Agent& agent, const std::string& project_id,
                                    const std::string& task, Mode mode, const ios::Target& target,
                                    const Options& options)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto workspace = TRY(store.workspace_path(project_id));
    auto vars = TRY(prepare_env(store, project_id, workspace));
    auto resume = TRY(session::load(store, project_id, agent.engine));

    // Guarded before writing: a half-written pair is removed too.
    AgentRulesGuard rules(workspace);
    TRY(agent_rules::ensure(workspace));

    auto reporter = run_reporter(app, project_id);

    reporter->phase(std::string(mode == Mode::Build ? texts::phase_writing : texts::phase_integrating));
    auto prompt = request_prompt(mode, project.name, task, keys_of(vars));
    auto ask_agent = [&](const std::string& text, const std::optional<std::string>& session) {
        return engine::run_agent(agent, workspace, text, session, engine::Access::Write, reporter, options.agent);
    };

    // A Stop since the request arrived starts no agent.
    if (cancel::is_cancelled(project_id))
        return fail(std::string(texts::build_stopped));
    auto first = ask_agent(prompt, resume);
    if (!first) {
        if (!resume || cancel::is_cancelled(project_id))
            return fail(first.error());
        // The stored conversation may be what failed: start a new one.
        session::clear(store, project_id, agent.engine);
        reporter->phase(std::string(texts::phase_writing));
        first = ask_agent(prompt, std::nullopt);
        if (!first)
            return fail(first.error());
    }
    session::save(store, project_id, agent.engine, first->session_id);
    const auto session_id = first->session_id;
    std::string summary = std::move(first->text);
    auto usage = first->usage;

    auto build_options = owned_by(app, options.build);
    auto build = [&]() {
        return ios::build_workspace(workspace, project.bundle_id, project.name, target, reporter, build_options);
    };
    // A Stop pressed while no child ran (between two steps) killed nothing;
    // only this look finds it.
    if (cancel::is_cancelled(project_id))
        return fail(std::string(texts::build_stopped));
    auto run = TRY(build());

    uint64_t rounds = 0;
    while (is_failed(run)) {
        if (cancel::is_cancelled(project_id) || dependency_failure(run.report.errors))
            break;
        const uint64_t round = rounds + 1;
        reporter->phase(fill(texts::phase_repairing, {std::to_string(round), std::to_string(max_repair_rounds)}));
        // No repair agent after a Stop: one pressed before this look ends the
        // loop, one pressed after it ends the agent as soon as it starts.
        if (cancel::is_cancelled(project_id))
            break;
        rounds = round;
        auto repair = TRY(ask_agent(build_repair_prompt(run.report.errors), session_id));
        summary = std::move(repair.text);
        engine::add_usage(usage, repair.usage);
        if (cancel::is_cancelled(project_id))
            break;
        run = TRY(build());
        if (rounds >= max_repair_rounds)
            break;
    }

    summary = clean_summary(summary);
    if (is_failed(run) && dependency_failure(run.report.errors))
        summary += std::string(texts::note_separator) + std::string(texts::dependency_note);
    if (run.launch_error)
        summary += std::string(texts::note_separator) + std::string(texts::launch_note) + *run.launch_error;

    github_push::start(app, project_id, project.name, summary);
    return GenerateResult{std::move(summary), std::move(run), rounds, usage};
}

namespace {

// The error lines of the stored build log; a message when there is no
// readable log or it shows no error.
Result<std::vector<std::string>> last_build_errors(const app::App& app, const std::string& project_id)
{
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    // Only the end the log view shows is read: the agent can make the log
    // (or put anything at its name) as large as it likes.
    const auto file = std::string(project::build_folder_name) + "/" + std::string(build_logs::build_log_name);
    auto log = beneath::read_tail(workspace, file, build_logs::tail_bytes(build_logs::build_log_limit),
                                  beneath::Content::Text);
    if (!log)
        return fail(beneath::not_read(file, log.error()));
    if (!*log)
        return fail(std::string(texts::no_build_log));
    auto errors = ios::build::parse_build_output((*log)->bytes).errors;
    if (errors.empty())
        return fail(std::string(texts::no_errors_to_fix));
    return errors;
}

} // namespace

Result<GenerateResult> fix_build(app::App& app, const engine::Agent& agent, const std::string& project_id,
                                 const std::vector<std::string>& errors, const ios::Target& target,
                                 const Options& options)
{
    // The errors travel inside the build prompt; they get the room it leaves.
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto project_dir = TRY(store.project_dir(project_id));
    auto keys = TRY(env::read_keys(project_dir));
    auto frame = request_prompt(Mode::Build, project.name, "", keys);
    size_t room =
        engine::command::max_argument_bytes > frame.size() ? engine::command::max_argument_bytes - frame.size() : 0;
    return run_generate(app, agent, project_id, build_repair_prompt(errors, room), Mode::Build, target, options);
}

Result<GenerateResult> rebuild(app::App& app, const std::string& project_id, const ios::Target& target,
                               const Options& options)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto workspace = TRY(store.workspace_path(project_id));
    TRY(prepare_env(store, project_id, workspace));
    auto reporter = run_reporter(app, project_id);
    if (cancel::is_cancelled(project_id))
        return fail(std::string(texts::build_stopped));
    auto run = TRY(ios::build_workspace(workspace, project.bundle_id, project.name, target, reporter,
                                        owned_by(app, options.build)));
    return GenerateResult{"", std::move(run), 0, std::nullopt};
}

Result<void> clean_build(const app::App& app, const std::string& project_id)
{
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    auto folder = workspace / project::build_folder_name;
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(folder, ec)))
        return {};
    stdfs::remove_all(folder, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

// ---- commands
// ---------------------------------------------------------------------

Result<json> build_app_command(app::App& app, const json& a)
{
    return request_command(app, a, Mode::Build);
}

Result<json> integrate_app_command(app::App& app, const json& a)
{
    return request_command(app, a, Mode::Integration);
}

Result<json> fix_build_command(app::App& app, const json& a)
{
    auto target = TRY(target_from(app, args::opt_text(a, "device")));
    auto project_id = args::text(a, "projectId");
    auto errors = TRY(last_build_errors(app, project_id));
    auto agent = TRY(agent_from(a));
    auto result = TRY(fix_build(app, agent, project_id, errors, target));
    return json(to_json(result));
}

Result<json> rebuild_command(app::App& app, const json& a)
{
    auto target = TRY(target_from(app, args::opt_text(a, "device")));
    auto result = TRY(rebuild(app, args::text(a, "projectId"), target));
    return json(to_json(result));
}

Result<json> clean_build_command(app::App& app, const json& a)
{
    TRY(clean_build(app, args::text(a, "projectId")));
    return nullptr;
}

} // namespace generate
