#pragma once

// Generation: a user's request becomes edited Swift, a build and a launch.
// The agent changes the workspace with the rules files beside the code; a
// failed build goes back to it with the compiler's errors, at most three
// times. Everything here blocks and runs on the command's worker thread.

#include "agent/engine.h"
#include "agent/env.h"
#include "core/app.h"
#include "core/project.h"
#include "platform/json.h"
#include "platform/result.h"
#include "xcode/ios.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace generate {

// One image attached to a request: the file name the user gave, and a data
// URL or bare standard base64.
struct ImageInput {
    std::string name;
    std::string data;
};
Result<std::vector<ImageInput>> images_from_json(const json& list);

// The answer of build_app, integrate_app, fix_build and rebuild.
struct GenerateResult {
    std::string agent_summary;
    ios::RunResult run;
    uint64_t repair_attempts = 0;
    std::optional<engine::Usage> usage; // summed over every agent run of the request
};
// {"agent_summary", "run", "repair_attempts", "usage" (or null)}.
json to_json(const GenerateResult& result);

// Build: the task is a change to the app. Integration: it wires in an outside
// service and may add a package.
enum class Mode { Build, Integration };

inline constexpr uint64_t max_repair_rounds = 3;

// Waits and budgets of the agent runs and builds; tests shrink them.
struct Options {
    engine::RunOptions agent;
    ios::BuildOptions build;
};

// Holds the rules files in the workspace: they are removed when the guard
// goes, on every path out of a generation.
class AgentRulesGuard {
public:
    explicit AgentRulesGuard(std::filesystem::path workspace);
    ~AgentRulesGuard();
    AgentRulesGuard(const AgentRulesGuard&) = delete;
    AgentRulesGuard& operator=(const AgentRulesGuard&) = delete;

private:
    std::filesystem::path m_workspace;
};

// The simulator without a device string (or with an empty one); else that
// device, signed with the device team of the settings or, when it is empty,
// the team.
Result<ios::Target> target_from(const app::App& app, const std::optional<std::string>& device);

// Stores the decodable images in the workspace's .tallox-attachments and
// answers the request text pointing the agent at them; the text unchanged
// when none was stored. Bad images are skipped, never an error.
Result<std::string> with_attachments(const app::App& app, std::string_view project_id, const std::string& request,
                                     const std::vector<ImageInput>& images);

// The name a stored image gets: "{position}-{safe name}", or
// "attachment-{position}" when nothing of the name is left.
std::string attachment_file_name(std::string_view name, size_t position);

// The first agent run's prompt.
std::string request_prompt(Mode mode, std::string_view app_name, std::string_view task,
                           const std::vector<std::string>& env_keys);

// The repair prompt of a failed build: each distinct error line once, in
// order, and only as many as keep the whole prompt within `max_bytes` (the
// prompt is one program argument, which Linux limits).
std::string build_repair_prompt(const std::vector<std::string>& errors,
                                size_t max_bytes = engine::command::max_argument_bytes);

// Whether a failure lies inside a package dependency the agent cannot edit.
bool dependency_failure(const std::vector<std::string>& errors);

// The agent's answer without the lines about building, installing and
// launching, trimmed.
std::string clean_summary(std::string_view text);

// Runs the agent on the task, builds and launches, repairs failed builds and
// starts the background push. A failed build is a result, not an error.
// The caller clears the project's stopped mark when the request arrives
// (cancel::begin); a Stop since then fails the run with build_stopped before
// its next step starts, the first agent included.
Result<GenerateResult> run_generate(app::App& app, const engine::Agent& agent, const std::string& project_id,
                                    const std::string& task, Mode mode, const ios::Target& target,
                                    const Options& options = {});

// A repair of those errors without a new request: the repair prompt is the
// task of a generation, so the repair rounds follow as usual.
Result<GenerateResult> fix_build(app::App& app, const engine::Agent& agent, const std::string& project_id,
                                 const std::vector<std::string>& errors, const ios::Target& target,
                                 const Options& options = {});

// Builds and launches again without the agent; a Stop since the request
// arrived (as for run_generate) starts no build.
Result<GenerateResult> rebuild(app::App& app, const std::string& project_id, const ios::Target& target,
                               const Options& options = {});

// Deletes the workspace's build folder; a missing one is fine.
Result<void> clean_build(const app::App& app, const std::string& project_id);

// Commands: build_app and integrate_app (engine, model, projectId, prompt,
// images, device), fix_build (engine, model, projectId, device), rebuild
// (projectId, device), clean_build (projectId).
Result<json> build_app_command(app::App& app, const json& args);
Result<json> integrate_app_command(app::App& app, const json& args);
Result<json> fix_build_command(app::App& app, const json& args);
Result<json> rebuild_command(app::App& app, const json& args);
Result<json> clean_build_command(app::App& app, const json& args);

} // namespace generate
