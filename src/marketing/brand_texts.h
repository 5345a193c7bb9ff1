#pragma once

// The prompts of the brand kit, the posts and the post images, and the
// messages their commands answer.

#include <string_view>

namespace brand::texts {

// ---- brand kit --------------------------------------------------------------

// Head, the app's name as stored, the closing quote and full stop, the app
// sentence (lead, trimmed concept, full stop; left out when blank), the
// request.
inline constexpr std::string_view brand_prompt_head =
    "You are a brand designer. Create a brand and social identity for an iOS app called \"";
inline constexpr std::string_view app_sentence_lead = " The app: ";
inline constexpr std::string_view brand_prompt_request =
    " Return ONLY a JSON object with exactly these keys: \"palette\" (array of 4-5 hex color strings like "
    "\"#1F1F1F\" that work well together; the first is the primary brand color), \"headingFont\" (a real font "
    "family name for headings), \"bodyFont\" (a real font family name for body text), \"voice\" (one sentence "
    "describing the brand's tone of voice), \"tagline\" (a punchy tagline, max 8 words), \"handle\" (a lowercase "
    "social handle without the @ and without spaces), \"profileName\" (the display name for a social profile), "
    "\"bio\" (a social profile bio, max 150 characters, may use 1-2 emojis). Output JSON only, no code fences.";

// Why a stored posts.json that parses is still unusable.
inline constexpr std::string_view posts_not_a_list = "it is not a list of posts with a headline and a caption";
inline constexpr std::string_view no_brand_kit = "The AI service sent back no usable brand kit — try again.";

// ---- posts ------------------------------------------------------------------

// Head, the count, the middle, the app's name, the closing quote and full
// stop, the app, voice and tagline sentences (each left out when blank), the
// request's head, the count again, the request's tail.
inline constexpr std::string_view posts_prompt_head = "You are a social media manager. Write ";
inline constexpr std::string_view posts_prompt_middle = " launch posts for an iOS app called \"";
inline constexpr std::string_view voice_sentence_lead = " Brand voice: ";
inline constexpr std::string_view tagline_sentence_lead = " Tagline: ";
inline constexpr std::string_view posts_request_head = " Return ONLY a JSON array of exactly ";
inline constexpr std::string_view posts_request_tail =
    " objects, each with keys: \"headline\" (a punchy on-image headline, max 6 words, no hashtags) and \"caption\" "
    "(the post caption, 1-2 sentences, friendly, may use 1-2 emojis and 2-3 hashtags). Output JSON only, no code "
    "fences.";

inline constexpr std::string_view no_posts = "The AI service sent back no usable posts — try again.";

// ---- post images ------------------------------------------------------------

// Head, the app's name, the middle, the headline as sent, the tail's lead,
// the scene sentence, the tail.
inline constexpr std::string_view image_prompt_head =
    "Design a premium, high-end social media marketing image for an iOS app called \"";
inline constexpr std::string_view image_prompt_middle =
    "\", vertical 4:5 aspect ratio. Compose a realistic modern iPhone on one side with soft studio lighting, "
    "realistic shadows and subtle reflections, and the bold headline \"";
inline constexpr std::string_view image_prompt_scene_lead =
    "\" in large modern sans-serif typography on the other side. ";
inline constexpr std::string_view image_prompt_tail =
    " Use a clean, minimal background that complements the app's own color scheme. Style: sleek, professional, "
    "Apple-keynote aesthetic, generous negative space, photographic quality. Do NOT include any color swatches, "
    "palette strips, hex codes, captions, logos, or any text other than the headline. No watermarks.";
inline constexpr std::string_view scene_without_screenshot =
    "Show a sleek, modern iOS app interface on the iPhone's screen.";
inline constexpr std::string_view scene_with_screenshot =
    "Show the provided app screenshot displayed on the iPhone's screen, exactly as given.";
// What comes before the reference image in a data address.
inline constexpr std::string_view base64_marker = "base64,";

// Followed by the file system's description.
inline constexpr std::string_view cant_save_post_image = "Couldn't save the post image: ";

} // namespace brand::texts
