#pragma once

// Every text a user reads of the app icon and the screenshots, and the
// prompts they send.

#include <string_view>

namespace marketing::texts {

// ---- app icon ---------------------------------------------------------------

// The app's name goes between the two halves, as stored.
inline constexpr std::string_view icon_prompt_head = "Design a polished, modern iOS app icon for an app called \"";
inline constexpr std::string_view icon_prompt_tail =
    "\". A single bold central symbol, flat vibrant style, strong contrast, perfectly centered, full-bleed square "
    "with an opaque background. No transparency, no rounded corners, no text or letters.";
// Followed by the trimmed style and a full stop.
inline constexpr std::string_view icon_style_lead = " Style direction: ";

inline constexpr std::string_view no_image_returned = "No image was returned — try again.";
inline constexpr std::string_view cant_read_generated_image = "Couldn't read the generated image: ";
inline constexpr std::string_view cant_read_image = "Couldn't read the image: ";
inline constexpr std::string_view image_is_empty = "the image is empty";

// ---- screenshots ------------------------------------------------------------

inline constexpr std::string_view invalid_name = "Invalid name.";
// Why a stored captions.json that parses is still unusable.
inline constexpr std::string_view captions_not_a_map = "it is not a map of screenshot names to captions";
inline constexpr std::string_view failed_to_run_simctl = "failed to run simctl: ";
inline constexpr std::string_view cant_capture = "Couldn't capture — boot a simulator and run your app first.";
inline constexpr std::string_view captured_invalid = "Captured, but the image looked invalid.";
inline constexpr std::string_view screenshot_not_found = "Screenshot not found.";
inline constexpr std::string_view cant_read_screenshot = "Couldn't read the screenshot.";
inline constexpr std::string_view no_caption_returned = "No caption was returned — try again.";
inline constexpr std::string_view capture_first = "Capture some screenshots first.";
inline constexpr std::string_view nothing_to_export = "No screenshots to export yet — capture some first.";
inline constexpr std::string_view no_home_folder = "Couldn't find your home folder.";
inline constexpr std::string_view bad_image_data = "Bad image data: ";
// Followed by the name and a full stop.
inline constexpr std::string_view name_given_twice = "Two images have the same name: ";

// The caption prompt: head, the app's name in double quotes and a full stop,
// the context sentence (lead, trimmed description, full stop; left out when
// the description is blank), then the request.
inline constexpr std::string_view caption_prompt_head = "This is a screenshot of one screen of an iOS app called ";
inline constexpr std::string_view caption_context_lead = " The app: ";
inline constexpr std::string_view caption_prompt_request =
    " Write ONE short App Store marketing caption describing what THIS screen offers the user — at most 6 words, "
    "benefit-focused, no ending period, no quotes. Return only the caption text.";

} // namespace marketing::texts
