#pragma once

// A project's App Store copy, kept as `aso.json` beside its manifest and
// written by the AI service from the apps the App Store already lists; and
// keyword research, answered and never stored. Nothing is kept in memory:
// any thread may call these.

#include "core/app.h"
#include "core/project.h"
#include "marketing/market.h"
#include "platform/json.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aso {

// The five texts of a listing, in this order everywhere they are written.
struct AsoContent {
    std::string title;
    std::string subtitle;
    std::string description;
    std::string promotional;
    std::string keywords;

    bool operator==(const AsoContent&) const = default;
};
json to_json(const AsoContent& copy);

// An object whose `description`, `promotional` and `keywords` are strings
// (`title` and `subtitle` may be missing; other keys are ignored), or an
// array of exactly five strings in field order. The failure says what is
// wrong, as an argument error does.
Result<AsoContent> aso_from_json(const json& value);

// The stored copy, or the empty one when the file does not exist. A file that
// exists and is not one JSON value that reads as above, or names one of the
// five keys twice, is a failure naming it.
Result<AsoContent> load_aso(const project::ProjectStore& store, std::string_view project_id);
// Compact, replacing the file by rename; the project's folder must exist.
Result<void> save_aso(const project::ProjectStore& store, std::string_view project_id, const AsoContent& copy);

// The App Store apps that may ground a prompt: a name that is not blank and
// not the app's own name (compared as stored, ASCII case ignored).
bool is_competitor(const market::MarketApp& app, std::string_view own_name);

// The first five competitors, one line each with their short description,
// under a heading; empty without any.
std::string competitor_context(const std::vector<market::MarketApp>& apps, std::string_view app_name);
std::string aso_prompt(std::string_view app_name, std::string_view app_concept, std::string_view competitors);

// The copy in the AI service's answer text, each field trimmed. The whole
// text must be one JSON object with at least one of the five texts in it;
// a blank description becomes the whole trimmed answer. None otherwise.
std::optional<AsoContent> parse_aso(std::string_view answer);

struct KeywordResult {
    std::vector<std::string> keywords;
    std::string field;
};
json to_json(const KeywordResult& result);

std::string keyword_prompt(std::string_view app_name, std::string_view seed, const std::vector<std::string>& web_lines,
                           const std::vector<market::MarketApp>& apps, std::string_view own_name);

// The phrases (trimmed, lower-cased, blanks and non-texts skipped) and the
// trimmed field of the answer text, which must be one JSON value; none when
// it is not or holds neither.
std::optional<KeywordResult> parse_keywords(std::string_view answer);

// ---- The commands. Each checks the project id before touching the disk.

Result<AsoContent> get_aso(const app::App& app, std::string_view project_id);
Result<void> set_aso(const app::App& app, std::string_view project_id, const AsoContent& copy);
// Searches the App Store for the concept (or the name), asks the AI service
// for the copy and stores it. An answer without usable copy fails and leaves
// the stored copy as it was.
Result<AsoContent> generate_aso(const app::App& app, std::string_view project_id, std::string_view app_concept);
// Web search and App Store search for the seed (or the name), then the AI
// service; an answer without usable keywords fails.
Result<KeywordResult> keyword_research(const app::App& app, std::string_view project_id, std::string_view seed);

} // namespace aso
