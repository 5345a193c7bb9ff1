/*
 * Builds a next-step prompt from the app's stored name and the trimmed recent work, sends it
 * through the AI proxy under "aso", and turns the answer's text into at most four ideas.
 * suggest_next loads the project first, so an unknown project fails before any request is made.
 */
#include "marketing/suggest.h"

#include "core/project.h"
#include "marketing/ai.h"
#include "marketing/suggest_texts.h"
#include "platform/json.h"
#include "platform/text_util.h"

namespace suggest {

std::string suggest_prompt(std::string_view app_name, std::string_view recent)
{
    auto trimmed = text_util::trim(recent);
    // A `recent` that is blank after trimming, such as only spaces and line feeds, picks the
    // just-created sentence instead of an empty lead.
    std::string context =
        trimmed.empty() ? std::string(texts::just_created) : std::string(texts::recent_lead) + std::string(trimmed);
    return std::string(texts::prompt_head) + std::string(app_name) + std::string(texts::prompt_middle) + context
        + std::string(texts::prompt_tail);
}

std::vector<std::string> parse_ideas(std::string_view text)
{
    constexpr size_t most = 4;
    std::vector<std::string> ideas;
    auto value = ai::answer_value(text);
    if (!value.is_array())
        return ideas;
    for (const auto& item : value) {
        if (!item.is_string())
            continue;
        auto idea = text_util::trim(item.get_ref<const std::string&>());
        if (idea.empty())
            continue;
        ideas.emplace_back(idea);
        // Checked after each push, so a fifth string is never read; non-string or blank items do
        // not count toward the four.
        if (ideas.size() == most)
            break;
    }
    return ideas;
}

Result<std::vector<std::string>> suggest_next(const app::App& app, std::string_view project_id, std::string_view recent)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto answer = TRY(ai::call_proxy("aso", suggest_prompt(project.name, recent)));
    auto text = answer.is_object() ? answer.find("text") : answer.end();
    // Nothing is stored, so an answer without ideas is simply none.
    if (text == answer.end() || !text->is_string())
        return std::vector<std::string>();
    return parse_ideas(text->get_ref<const std::string&>());
}

} // namespace suggest
