#pragma once

// The prompt that asks for next-step ideas after a build.

#include <string_view>

namespace suggest::texts {

// The app's name goes between head and middle (as stored), the context
// sentence between middle and tail.
inline constexpr std::string_view prompt_head = "An indie developer is building an iOS app called \"";
inline constexpr std::string_view prompt_middle = "\". ";
inline constexpr std::string_view prompt_tail =
    " Suggest exactly 4 concrete next steps — each a short instruction they would type to an AI app builder "
    "(like \"Add a dark mode toggle\" or \"Add onboarding screens\"). Make them specific to THIS app and varied: "
    "a new feature, an improvement, a design polish, and a sharing or monetization idea. Each under 8 words, "
    "imperative, no trailing period. Return ONLY a JSON array of 4 strings.";
// Followed by the trimmed recent work, with nothing after it.
inline constexpr std::string_view recent_lead = "They most recently did this: ";
inline constexpr std::string_view just_created = "They just created the app.";

} // namespace suggest::texts
