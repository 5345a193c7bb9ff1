#pragma once

// Planning: before a build, the agent reads the workspace (read-only) and
// asks a few clarifying questions about the user's brief, each with answer
// options. Planning continues the project's agent conversation, so the build
// that follows already knows the brief and the questions.

#include "agent/engine.h"
#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace plan {

struct PlanQuestion {
    std::string question;
    std::vector<std::string> options;
};
// {"question", "options"}.
json to_json(const PlanQuestion& question);

inline constexpr size_t max_questions = 5;
inline constexpr size_t max_options = 4;

// The planning prompt around the project's name and the user's brief.
std::string planning_prompt(std::string_view app_name, std::string_view brief);

// The questions in an agent's answer: the JSON array in it when one reads
// and holds a question, else the lines that look like questions. At most
// five, each with at most four options; possibly none.
std::vector<PlanQuestion> parse_questions(std::string_view answer);

// Runs the agent read-only on the project's workspace with the planning
// prompt and reads its questions, continuing the stored conversation. When
// that run fails and Stop was not pressed, the stored conversation is
// dropped and the agent runs once more without it. Blocks; runs on a worker
// thread.
Result<std::vector<PlanQuestion>> run_plan(app::App& app, const engine::Agent& agent, const std::string& project_id,
                                           const std::string& brief, const engine::RunOptions& options = {});

// Command plan_app (engine, model, projectId, prompt): the list of questions.
Result<json> plan_app_command(app::App& app, const json& args);

} // namespace plan
