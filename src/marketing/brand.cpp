/*
 * Builds, stores and reads a project's brand kit in brand.json. The text_fields table pairs each
 * text key with its BrandKit member, and the palette, a list of strings, is handled on its own.
 * generate_brand uses the given concept, or the stored App Store description when the concept is
 * blank, and asks the AI service. It then parses the answer, keeps the kit only if usable says so,
 * and saves it. kit_from_json reads stored or supplied kits strictly, while parse_brand reads AI
 * answers leniently.
 */
#include "marketing/brand.h"

#include "marketing/ai.h"
#include "marketing/aso.h"
#include "marketing/brand_texts.h"
#include "marketing/stored_record.h"
#include "platform/fs.h"
#include "platform/text_util.h"

#include <array>

namespace brand {

namespace {

constexpr std::string_view brand_file = "brand.json";

// The kit's keys in field order.
using KitFields =
    json_io::Fields<"palette", "headingFont", "bodyFont", "voice", "tagline", "handle", "profileName", "bio">;

// Pairs a key with a member pointer so one loop can read or write every text field.
struct TextField {
    KitFields::Key key;
    std::string BrandKit::*field;
};

// The text fields in their order, palette aside.
constexpr std::array<TextField, 7> text_fields{{
    {"headingFont", &BrandKit::headingFont},
    {"bodyFont", &BrandKit::bodyFont},
    {"voice", &BrandKit::voice},
    {"tagline", &BrandKit::tagline},
    {"handle", &BrandKit::handle},
    {"profileName", &BrandKit::profileName},
    {"bio", &BrandKit::bio},
}};

// " @@My Brand " becomes "mybrand". Trimming comes before the at signs are stripped, so a space
// after them is dropped by the space filter; only ASCII spaces are removed.
std::string clean_handle(std::string handle)
{
    std::string_view rest = text_util::trim(handle);
    while (rest.starts_with('@'))
        rest.remove_prefix(1);
    std::string out;
    for (char c : rest)
        if (c != ' ')
            out += c;
    return text_util::lower_unicode(out);
}

} // namespace

json to_json(const BrandKit& kit)
{
    json out = json::object();
    out["palette"] = kit.palette;
    for (const auto& [key, field] : text_fields)
        out[std::string(key.name())] = kit.*field;
    return out;
}

Result<BrandKit> kit_from_json(const json& value)
{
    KitFields fields(value, "struct BrandKit", json_io::FieldNaming::Unnamed);
    // Only the object form is accepted; an array fails here.
    TRY(fields.check_object());
    BrandKit kit;
    // The palette is required, and a single non-text colour fails the whole kit.
    const json* palette = TRY(fields.required("palette"));
    if (!palette->is_array())
        return fail(fields.wrong_type(*palette, "palette", "a sequence"));
    for (const auto& colour : *palette) {
        if (!colour.is_string())
            return fail(json_io::invalid_type(colour, "a string"));
        kit.palette.push_back(colour.get<std::string>());
    }
    for (const auto& [key, field] : text_fields) {
        // Every text key is required here, unlike the two optional keys of the App Store copy.
        auto text = TRY(fields.text(key));
        kit.*field = std::move(text);
    }
    return kit;
}

Result<BrandKit> load_brand(const project::ProjectStore& store, std::string_view project_id)
{
    return marketing::load_stored_record(store, project_id, brand_file, kit_from_json);
}

Result<void> save_brand(const project::ProjectStore& store, std::string_view project_id, const BrandKit& kit)
{
    auto dir = TRY(store.project_dir(project_id));
    return fs::write_json(dir / brand_file, to_json(kit), fs::JsonStyle::Compact);
}

std::string brand_prompt(std::string_view app_name, std::string_view app_concept)
{
    // The name goes in as stored, closed by a quote and a full stop.
    std::string prompt = std::string(texts::brand_prompt_head) + std::string(app_name) + "\".";
    if (auto trimmed = text_util::trim(app_concept); !trimmed.empty())
        prompt += std::string(texts::app_sentence_lead) + std::string(trimmed) + ".";
    return prompt + std::string(texts::brand_prompt_request);
}

BrandKit parse_brand(std::string_view text)
{
    json value = ai::answer_value(text);
    BrandKit kit;
    if (!value.is_object())
        return kit;
    // A palette that is not an array is ignored, and non-text colours are skipped. Colours left
    // blank by trimming are still kept as empty strings.
    if (auto palette = value.find("palette"); palette != value.end() && palette->is_array())
        for (const auto& colour : *palette)
            if (colour.is_string())
                kit.palette.emplace_back(text_util::trim(colour.get_ref<const std::string&>()));
    for (const auto& [key, field] : text_fields)
        kit.*field = text_util::trim(member_text(value, key.name()));
    // The handle is cleaned after the other texts are trimmed, so the result is stored without
    // spaces and in lower case.
    kit.handle = clean_handle(std::move(kit.handle));
    return kit;
}

// Empty colours and empty texts do not count, so a kit of blank strings is refused.
bool usable(const BrandKit& kit)
{
    for (const auto& colour : kit.palette)
        if (!colour.empty())
            return true;
    for (const auto& [key, field] : text_fields)
        if (!(kit.*field).empty())
            return true;
    return false;
}

Result<BrandKit> generate_brand(const app::App& app, std::string_view project_id, std::string_view app_concept)
{
    auto store = TRY(project::store(app));
    auto manifest = TRY(store.load(project_id));
    std::string chosen(app_concept);
    // With no aso.json the stored copy is empty, so the prompt gets no app sentence. A broken
    // aso.json fails the command.
    if (text_util::trim(chosen).empty()) {
        auto copy = TRY(aso::load_aso(store, project_id));
        chosen = std::move(copy.description);
    }
    // The request uses the "aso" kind, and the kit is read from the answer's text member.
    auto answer = TRY(ai::call_proxy("aso", brand_prompt(manifest.name, chosen)));
    auto kit = parse_brand(member_text(answer, "text"));
    if (!usable(kit))
        return fail(std::string(texts::no_brand_kit));
    // Saved before it is returned, so a failed save fails the command.
    TRY(save_brand(store, project_id, kit));
    return kit;
}

Result<BrandKit> get_brand(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    // Here the store is opened before the id is checked.
    TRY(project::check_id(project_id));
    return load_brand(store, project_id);
}

Result<void> set_brand(const app::App& app, std::string_view project_id, const BrandKit& kit)
{
    auto store = TRY(project::store(app));
    return save_brand(store, project_id, kit);
}

} // namespace brand
