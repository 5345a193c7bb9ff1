/*
 * Writes and stores a project's App Store copy, and runs keyword research without storing it. The
 * aso_fields table pairs each JSON key with its AsoContent member; to_json, aso_from_json and
 * parse_aso all loop over it, so the field order is set in one place. generate_aso checks the id,
 * loads the project and searches the App Store for the concept or the name. It then builds a
 * prompt with a competitor block, asks the AI service, parses the answer and saves it.
 * keyword_research adds a web search to the same query and only parses the answer. Both fail when
 * the answer holds nothing usable.
 */
#include "marketing/aso.h"

#include "marketing/ai.h"
#include "marketing/aso_texts.h"
#include "marketing/stored_record.h"
#include "platform/fs.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <algorithm>
#include <array>

namespace aso {

namespace {

// Kept inside the project's folder as given by store.project_dir.
constexpr const char* aso_file = "aso.json";

// Limits: five competitor lines in the copy prompt, six names in the keyword prompt, and 140
// characters per short description.
constexpr size_t competitor_lines = 5;
constexpr size_t competitor_names = 6;
constexpr size_t short_description_chars = 140;

// The five keys in field order (the order of the list form).
using AsoFields = json_io::Fields<"title", "subtitle", "description", "promotional", "keywords">;

// The member pointer lets one loop read or write any of the five texts through copy.*field.
struct AsoField {
    AsoFields::Key key;
    std::string AsoContent::*field;
};

// Each key with its field.
constexpr std::array<AsoField, 5> aso_fields{{
    {"title", &AsoContent::title},
    {"subtitle", &AsoContent::subtitle},
    {"description", &AsoContent::description},
    {"promotional", &AsoContent::promotional},
    {"keywords", &AsoContent::keywords},
}};

// In the object form only these two keys may be missing.
bool optional_field(std::string_view key)
{
    return key == "title" || key == "subtitle";
}

// Lengths are compared first, so texts of different sizes are never lower-cased; "Notes" and
// "NOTES" are equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && text_util::lower_ascii(a) == text_util::lower_ascii(b);
}

// At most `count` characters (Unicode scalar values) from the start.
std::string_view first_chars(std::string_view text, size_t count)
{
    // Steps one decoded character at a time: the first 2 characters of "héllo" are "hé", 3 bytes.
    // The loop also stops at the end of the text.
    size_t pos = 0;
    for (size_t n = 0; n < count && pos < text.size(); ++n)
        pos += utf8::decode(text, pos).length;
    return text.substr(0, pos);
}

std::string short_description(std::string_view description)
{
    // The cut comes before line feeds become spaces, and trimming comes last, so each competitor
    // keeps to one line of the block.
    std::string head(first_chars(description, short_description_chars));
    std::replace(head.begin(), head.end(), '\n', ' ');
    return std::string(text_util::trim(head));
}

// The first `limit` competitors, in the order given.
std::vector<const market::MarketApp*> competitors(const std::vector<market::MarketApp>& apps, std::string_view own_name,
                                                  size_t limit)
{
    std::vector<const market::MarketApp*> out;
    for (const auto& app : apps) {
        // The count is checked before each app, so a limit of 0 gives none. Skipped apps do not
        // count toward the limit.
        if (out.size() == limit)
            break;
        if (is_competitor(app, own_name))
            out.push_back(&app);
    }
    return out;
}

// The sentence lead + trimmed text + "."; empty when the text is blank.
std::string trimmed_sentence(std::string_view lead, std::string_view text)
{
    auto trimmed = text_util::trim(text);
    if (trimmed.empty())
        return {};
    return std::string(lead) + std::string(trimmed) + ".";
}

// A heading, a line feed, and each line followed by a line feed; empty
// without lines.
template <class Lines, class Line>
std::string block(std::string_view heading, const Lines& lines, Line line)
{
    // Without lines the heading is left out too, so the prompt gets nothing.
    if (lines.empty())
        return {};
    std::string out = std::string(heading) + "\n";
    for (const auto& item : lines)
        out += line(item) + "\n";
    return out;
}

// What the App Store and the web are searched for: the trimmed text, or the
// project's name as stored when that is blank.
std::string search_text(std::string_view text, const project::Project& project)
{
    auto trimmed = text_util::trim(text);
    return trimmed.empty() ? project.name : std::string(trimmed);
}

// A failed search only leaves the prompt without competitors.
std::vector<market::MarketApp> competitors_for(const std::string& text)
{
    // Any search failure gives an empty list, so the prompt loses only its competitor block.
    return market::run_search(text).value_or(std::vector<market::MarketApp>{});
}

// The AI service's text answer; "" when it has no text.
Result<std::string> ask(const std::string& prompt)
{
    auto answer = TRY(ai::call_proxy("aso", prompt));
    return std::string(member_text(answer, "text"));
}

} // namespace

json to_json(const AsoContent& copy)
{
    // The keys follow aso_fields, so the object's members come out in field order.
    json out = json::object();
    for (const auto& [key, field] : aso_fields)
        out[std::string(key.name())] = copy.*field;
    return out;
}

Result<AsoContent> aso_from_json(const json& value)
{
    AsoFields fields(value, "struct AsoContent", json_io::FieldNaming::Unnamed);
    // The list form holds every field.
    TRY(fields.check_shape(aso_fields.size()));
    AsoContent copy;
    for (const auto& [key, field] : aso_fields) {
        // A missing title or subtitle stays empty. Any other missing key, or a title of the wrong
        // type, fails in fields.text.
        if (!fields.get(key) && optional_field(key.name()))
            continue;
        auto text = TRY(fields.text(key));
        copy.*field = std::move(text);
    }
    return copy;
}

Result<AsoContent> load_aso(const project::ProjectStore& store, std::string_view project_id)
{
    return marketing::load_stored_record(store, project_id, aso_file, aso_from_json);
}

Result<void> save_aso(const project::ProjectStore& store, std::string_view project_id, const AsoContent& copy)
{
    auto dir = TRY(store.project_dir(project_id));
    return fs::write_json(dir / aso_file, to_json(copy), fs::JsonStyle::Compact);
}

bool is_competitor(const market::MarketApp& app, std::string_view own_name)
{
    return !text_util::trim(app.name).empty() && !equal_ignoring_ascii_case(app.name, own_name);
}

std::string competitor_context(const std::vector<market::MarketApp>& apps, std::string_view app_name)
{
    return block(texts::competitor_heading, competitors(apps, app_name, competitor_lines),
                 [](const market::MarketApp* app) {
                     return "- " + app->name + " (" + app->genre + "): " + short_description(app->description);
                 });
}

std::string aso_prompt(std::string_view app_name, std::string_view app_concept, std::string_view competitors)
{
    return std::string(texts::aso_prompt_head) + std::string(app_name) + std::string(texts::name_close)
        + trimmed_sentence(texts::concept_lead, app_concept) + std::string(competitors)
        + std::string(texts::aso_prompt_request);
}

std::optional<AsoContent> parse_aso(std::string_view answer)
{
    auto trimmed = text_util::trim(answer);
    // The trimmed answer is parsed and also kept as the description fallback.
    json value = ai::answer_value(trimmed);
    if (!value.is_object())
        return std::nullopt;
    AsoContent copy;
    bool any = false;
    for (const auto& [key, field] : aso_fields) {
        copy.*field = text_util::trim(member_text(value, key.name()));
        // A field that is blank after trimming does not count.
        any = any || !(copy.*field).empty();
    }
    if (!any)
        return std::nullopt;
    // For example, an answer of {"title":"Foo"} keeps "Foo" as its title and takes that whole JSON
    // text as its description.
    if (copy.description.empty())
        copy.description = std::string(trimmed);
    return copy;
}

json to_json(const KeywordResult& result)
{
    json out = json::object();
    out["keywords"] = result.keywords;
    out["field"] = result.field;
    return out;
}

std::string keyword_prompt(std::string_view app_name, std::string_view seed, const std::vector<std::string>& web_lines,
                           const std::vector<market::MarketApp>& apps, std::string_view own_name)
{
    std::string names;
    // Joined with ", " in search order, for example "Alpha, Beta".
    for (const auto* app : competitors(apps, own_name, competitor_names))
        names += (names.empty() ? "" : ", ") + app->name;
    return std::string(texts::keyword_prompt_head) + std::string(app_name) + std::string(texts::name_close)
        + trimmed_sentence(texts::seed_lead, seed)
        // The names go in as stored, untrimmed.
        + (names.empty() ? std::string() : std::string(texts::competing_lead) + names + ".")
        + block(texts::web_heading, web_lines, [](const std::string& line) { return line; })
        + std::string(texts::keyword_prompt_request);
}

std::optional<KeywordResult> parse_keywords(std::string_view answer)
{
    json value = ai::answer_value(answer);
    if (!value.is_object())
        return std::nullopt;
    KeywordResult result;
    // A keywords member that is not an array is ignored, and non-text entries are skipped. " Habit
    // Tracker " becomes "habit tracker", and duplicates are kept.
    if (auto it = value.find("keywords"); it != value.end() && it->is_array()) {
        for (const auto& phrase : *it) {
            if (!phrase.is_string())
                continue;
            auto lowered = text_util::lower_unicode(text_util::trim(phrase.get_ref<const std::string&>()));
            if (!lowered.empty())
                result.keywords.push_back(std::move(lowered));
        }
    }
    result.field = text_util::trim(member_text(value, "field"));
    // An answer passes with phrases alone or with a field alone.
    if (result.keywords.empty() && result.field.empty())
        return std::nullopt;
    return result;
}

Result<AsoContent> get_aso(const app::App& app, std::string_view project_id)
{
    // The id is checked before the store is opened, so a bad id never reaches the disk.
    TRY(project::check_id(project_id));
    auto store = TRY(project::store(app));
    return load_aso(store, project_id);
}

Result<void> set_aso(const app::App& app, std::string_view project_id, const AsoContent& copy)
{
    TRY(project::check_id(project_id));
    auto store = TRY(project::store(app));
    return save_aso(store, project_id, copy);
}

Result<AsoContent> generate_aso(const app::App& app, std::string_view project_id, std::string_view app_concept)
{
    TRY(project::check_id(project_id));
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    // A blank concept searches by the stored name, but aso_prompt still gets the concept as given
    // and leaves out its sentence.
    auto apps = competitors_for(search_text(app_concept, project));
    auto prompt = aso_prompt(project.name, app_concept, competitor_context(apps, project.name));
    auto text = TRY(ask(prompt));
    // An answer we cannot use never replaces the stored copy.
    auto copy = parse_aso(text);
    if (!copy)
        return fail(std::string(texts::no_copy_returned));
    // A failed save fails the command even though the copy was generated.
    TRY(save_aso(store, project_id, *copy));
    return *copy;
}

Result<KeywordResult> keyword_research(const app::App& app, std::string_view project_id, std::string_view seed)
{
    TRY(project::check_id(project_id));
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto query = search_text(seed, project);
    // This never fails; an empty result only leaves out the web block.
    auto web_lines = ai::firecrawl_search(query);
    auto apps = competitors_for(query);
    // The raw seed goes in; keyword_prompt trims it through trimmed_sentence.
    auto text = TRY(ask(keyword_prompt(project.name, seed, web_lines, apps, project.name)));
    auto result = parse_keywords(text);
    if (!result)
        return fail(std::string(texts::no_keywords_returned));
    return *result;
}

} // namespace aso
