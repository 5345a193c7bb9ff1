/*
 * Turns a user's brief into clarifying questions. run_plan loads the project, its workspace and
 * any stored agent session, runs the agent read-only on the planning prompt, saves the new session
 * id and hands the answer text to parse_questions. Parsing first reads the text from the first '['
 * to the last ']' as a JSON array, checking each element with question_from_json, then drops blank
 * questions and caps the questions and their options. When that yields nothing, it falls back to
 * scanning lines that look like questions. plan_app_command reads the command arguments and
 * answers the questions as a JSON list.
 */
#include "agent/plan.h"

#include "agent/agent_texts.h"
#include "agent/generate_texts.h"
#include "agent/session.h"
#include "core/cancel.h"
#include "core/events.h"
#include "core/project.h"
#include "core/router.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

namespace plan {

namespace {
// Declared here because read_array uses it before its definition further down.
Result<PlanQuestion> question_from_json(const json& value);

// Any mix of these before a question is list markup, not part of it.
bool is_bullet_start(std::string_view text, size_t& length)
{
    // On a match, length is set to the marker's byte count: 1 for '*' or '-', and 3 for the UTF-8
    // bullet "•".
    static constexpr std::string_view bullet = "•";
    if (text.starts_with('*') || text.starts_with('-')) {
        length = 1;
        return true;
    }
    if (text.starts_with(bullet)) {
        length = bullet.size();
        return true;
    }
    return false;
}

// Taking the span from the first '[' to the last ']' skips prose or code fences around the array:
// in "Sure: [..] done" only the bracketed part is parsed. One malformed element rejects the whole
// array, not just that element.
std::optional<std::vector<PlanQuestion>> read_array(std::string_view answer)
{
    auto open = answer.find('[');
    auto close = answer.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || open > close)
        return std::nullopt;
    // value_or(json()) turns a parse error into a null json, which the is_array check then
    // rejects.
    auto parsed = json_io::parse(answer.substr(open, close - open + 1)).value_or(json());
    if (!parsed.is_array())
        return std::nullopt;
    std::vector<PlanQuestion> questions;
    for (const auto& item : parsed) {
        auto question = question_from_json(item);
        if (!question)
            return std::nullopt;
        questions.push_back(std::move(*question));
    }
    return questions;
}

// Fallback for answers without usable JSON. Each line, once leading bullet markers and spaces are
// removed, counts as a question with no options when it is longer than 5 bytes and contains '?'.
std::vector<PlanQuestion> scan_lines(std::string_view answer)
{
    std::vector<PlanQuestion> questions;
    for (auto line : text_util::lines(answer)) {
        line = text_util::trim(line);
        // Repeats so that stacked markers in any mix, such as "- * •", are all removed.
        for (size_t length = 0; is_bullet_start(line, length);)
            line.remove_prefix(length);
        line = text_util::trim(line);
        if (line.size() > 5 && line.find('?') != std::string_view::npos)
            questions.push_back({std::string(line), {}});
        // Stops after max_questions questions, even if later lines also qualify.
        if (questions.size() == max_questions)
            break;
    }
    return questions;
}

} // namespace

json to_json(const PlanQuestion& question)
{
    json out = json::object();
    out["question"] = utf8::lossy(question.question);
    json options = json::array();
    for (const auto& option : question.options)
        options.push_back(utf8::lossy(option));
    out["options"] = std::move(options);
    return out;
}

namespace {

// An object with a text "question" and optionally a list of texts
// "options"; other keys are ignored.
Result<PlanQuestion> question_from_json(const json& value)
{
    if (!value.is_object())
        return fail("a question must be an object");
    auto question = value.find("question");
    if (question == value.end() || !question->is_string())
        return fail("a question needs the text \"question\"");
    PlanQuestion out{question->get<std::string>(), {}};
    // An absent "options" leaves the list empty; one that is present but is not a list of texts
    // fails the question, and with it the whole array.
    if (auto options = value.find("options"); options != value.end()) {
        if (!options->is_array())
            return fail("\"options\" must be a list of texts");
        for (const auto& option : *options) {
            if (!option.is_string())
                return fail("\"options\" must be a list of texts");
            out.options.push_back(option.get<std::string>());
        }
    }
    return out;
}

} // namespace

std::string planning_prompt(std::string_view app_name, std::string_view brief)
{
    return agent::texts::fill(generate::texts::planning_prompt, {app_name, brief});
}

std::vector<PlanQuestion> parse_questions(std::string_view answer)
{
    // Questions with blank text are dropped, options past max_options are cut off, and the list
    // stops at max_questions. If nothing is left, the line scan runs, so an array of only blank
    // questions still falls back.
    if (auto read = read_array(answer)) {
        std::vector<PlanQuestion> kept;
        for (auto& question : *read) {
            if (text_util::trim(question.question).empty())
                continue;
            if (question.options.size() > max_options)
                question.options.resize(max_options);
            kept.push_back(std::move(question));
            if (kept.size() == max_questions)
                break;
        }
        if (!kept.empty())
            return kept;
    }
    return scan_lines(answer);
}

Result<std::vector<PlanQuestion>> run_plan(app::App& app, const engine::Agent& agent, const std::string& project_id,
                                           const std::string& brief, const engine::RunOptions& options)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto workspace = TRY(store.workspace_path(project_id));
    auto resume = TRY(session::load(store, project_id, agent.engine));

    // Planning neither clears nor sets the Stop mark: an earlier Stop not yet
    // cleared by a generation still ends a retry here.
    auto reporter = events::make_reporter(app, project_id);
    reporter->phase(std::string(generate::texts::phase_planning));
    auto prompt = planning_prompt(project.name, brief);
    // The retry reuses the same prompt, workspace and reporter. ReadOnly access matches the
    // prompt's instruction not to edit files.
    auto ask_agent = [&](const std::optional<std::string>& session) {
        return engine::run_agent(agent, workspace, prompt, session, engine::Access::ReadOnly, reporter, options);
    };
    auto run = ask_agent(resume);
    // A failure is final when there was no stored session to blame or the project was stopped.
    // Otherwise the stored session is cleared and the agent is asked once more without it, and
    // that run's failure is returned.
    if (!run) {
        if (!resume || cancel::is_cancelled(project_id))
            return fail(run.error());
        // The stored conversation may be what failed (the agent no longer
        // has it): without this, planning would fail until a generation
        // cleared it.
        session::clear(store, project_id, agent.engine);
        reporter->phase(std::string(generate::texts::phase_planning));
        run = TRY(ask_agent(std::nullopt));
    }
    // Saved after a retry too, so the next planning resumes the new conversation.
    session::save(store, project_id, agent.engine, run->session_id);
    return parse_questions(run->text);
}

Result<json> plan_app_command(app::App& app, const json& a)
{
    // Arguments are engine, an optional model, projectId and the brief under "prompt".
    auto engine = TRY(engine::from_name(args::text(a, "engine")));
    auto agent = TRY(engine::Agent::make(engine, args::opt_text(a, "model")));
    auto questions = TRY(run_plan(app, agent, args::text(a, "projectId"), args::text(a, "prompt")));
    json out = json::array();
    for (const auto& question : questions)
        out.push_back(to_json(question));
    return json(out);
}

} // namespace plan
