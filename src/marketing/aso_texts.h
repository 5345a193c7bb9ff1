#pragma once

// The App Store copy and keyword research: their prompts, in the pieces they
// are put together from, and their messages.

#include <string_view>

namespace aso::texts {

// ---- the copy ---------------------------------------------------------------

// Head, the app's name as stored, then the closing quote and full stop.
inline constexpr std::string_view aso_prompt_head = "Write App Store metadata for an iOS app called \"";
inline constexpr std::string_view name_close = "\".";
// Lead, the trimmed concept, full stop; left out when the concept is blank.
inline constexpr std::string_view concept_lead = " The app: ";
// Follows the concept sentence and the competitor block directly.
inline constexpr std::string_view aso_prompt_request =
    " Return ONLY a JSON object with exactly these string keys: \"title\" (the App Store name, max 30 characters), "
    "\"subtitle\" (a short tagline shown under the name, max 30 characters), \"description\" (compelling, 2-3 short "
    "plain-text paragraphs, no markdown), \"promotional\" (one punchy line, max 170 characters), \"keywords\" "
    "(comma-separated, no spaces after commas, max 100 characters total). Output JSON only, no code fences.";

// The competitor block: this heading, a line feed, one line per app, each
// ending in a line feed.
inline constexpr std::string_view competitor_heading = " Top-ranking similar apps on the App Store, to ground your "
                                                       "keywords and positioning (inform yours, do NOT copy):";

// ---- keyword research -------------------------------------------------------

inline constexpr std::string_view keyword_prompt_head = "Suggest App Store search keywords for an iOS app called \"";
// Lead, the trimmed seed, full stop; left out when the seed is blank.
inline constexpr std::string_view seed_lead = " Seed terms from the user: ";
// Lead, the competitors' names joined by ", ", full stop.
inline constexpr std::string_view competing_lead = " Competing apps: ";
// The web block: this heading, a line feed, each web line and a line feed.
inline constexpr std::string_view web_heading = " How the web describes this space (real search vocabulary):";
inline constexpr std::string_view keyword_prompt_request =
    " Return ONLY a JSON object with exactly these keys: \"keywords\" (an array of up to 20 ranked keyword phrases, "
    "1-3 words each, most valuable first, lowercase, no duplicates), \"field\" (the best comma-separated subset that "
    "fits within 100 characters total, no spaces after commas). JSON only, no fences.";

// ---- messages ---------------------------------------------------------------

// An answer of the AI service with nothing we can use in it.
inline constexpr std::string_view no_copy_returned = "The AI service sent back no usable App Store copy — try again.";
inline constexpr std::string_view no_keywords_returned = "The AI service sent back no usable keywords — try again.";

} // namespace aso::texts
