#pragma once

#include "core/app.h"
#include "platform/result.h"

#include <string>
#include <string_view>
#include <vector>

// Ideas for what to ask the agent next, from the AI service. Nothing is
// stored. Any thread may call these.
namespace suggest {

// The prompt for `app_name` (as stored), told what was done last (`recent`,
// trimmed; blank means the app was just created).
std::string suggest_prompt(std::string_view app_name, std::string_view recent);

// Up to four trimmed, non-blank strings of an answer that is exactly one JSON
// array; anything else gives none.
std::vector<std::string> parse_ideas(std::string_view text);

// Blocks for one AI request.
Result<std::vector<std::string>> suggest_next(const app::App& app, std::string_view project_id,
                                              std::string_view recent);

} // namespace suggest
