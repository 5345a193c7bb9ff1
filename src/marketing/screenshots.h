#pragma once

#include "core/app.h"
#include "core/project.h"
#include "platform/answer_budget.h"
#include "platform/beneath.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A project's raw App Store screenshots and their captions: captures of the
// booted simulator kept in the workspace's shots folder, `captions.json`
// beside them, and the export of framed images into the user's Downloads.
// No state in memory; files only. Every path into the workspace is resolved
// beneath it without following links, since the agent edits that folder.
// Any thread may call these.
namespace screenshots {

// {workspace}/.tallox-build/screenshots, as a path beneath the workspace.
inline constexpr std::string_view shots_relative = ".tallox-build/screenshots";
inline constexpr std::string_view captions_file = "captions.json";

struct RawShot {
    std::string name;
    // data:image/png;base64,…, or empty for a shot left out of an answer
    // whose pictures together would pass what one answer carries.
    std::string src;
    std::string caption;
    uint32_t width = 0;
    uint32_t height = 0;
};
json to_json(const RawShot& shot);
// Takes the texts over: a screenshot's data URL is never copied.
json to_json(RawShot&& shot);

struct NamedCaption {
    std::string name;
    std::string caption;
};
json to_json(const NamedCaption& caption);

// An image the page framed, to be written under `name`.
struct FramedImage {
    std::string name;
    std::string data; // standard base64, no data-URL prefix
};
// From an object (`name` and `data`, other keys ignored) or a two-element
// array, name first; the message names the fault.
Result<FramedImage> framed_image_from_json(const json& value);
Result<std::vector<FramedImage>> framed_images_from_json(const json& list);

// Name → caption.
using Captions = std::map<std::string, std::string>;

Result<std::filesystem::path> shots_dir(const project::ProjectStore& store, std::string_view project_id);

// Width and height from a PNG's header (signature, then IHDR's fields at
// offsets 16 and 20); none for anything shorter than 24 bytes or unsigned.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view bytes);

// A name from the page: one plain file name. "/", "..", a NUL byte, a line
// feed and the empty name answer "Invalid name.".
Result<void> check_name(std::string_view name);

// None when the file (or the shots folder) does not exist; a file that exists
// and cannot be read (not a regular file, past a megabyte, not UTF-8) or is
// not an object of strings is a failure naming it by its place in the
// workspace. A link at its name is not followed.
Result<Captions> read_captions(const project::ProjectStore& store, std::string_view project_id);
// Replaces the file whole (compact JSON) in the existing shots folder.
Result<void> write_captions(const project::ProjectStore& store, std::string_view project_id, const Captions& captions);

// Changes a project's captions under its lock: read, `change`, and write
// when `change` answers true. The lock is held for that file work alone,
// never across a web request, so a long job merges what it made into what it
// reads at the end.
Result<void> update_captions(const project::ProjectStore& store, std::string_view project_id,
                             const std::function<bool(Captions&)>& change);

// The screenshots' names in listing order: regular files (never links)
// whose extension is exactly "png", sorted byte by byte. Never fails.
std::vector<std::string> raw_shots(const beneath::Fd& shots);

// A screenshot as the listing finds it: its size in bytes and its picture's.
struct FoundShot {
    std::string name;
    size_t bytes = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
// None when the name is not UTF-8 or the file is not a readable PNG within
// the size of an image.
std::optional<FoundShot> find_shot(const beneath::Fd& shots, const std::string& name);
// Reads a found shot's picture into `shot.src`; a failure when it is no
// longer the file that was found (larger, or another picture).
Result<void> read_shot(const beneath::Fd& shots, const FoundShot& found, RawShot& shot);

// A caption as the AI service words it, cleaned once, in this order: trim;
// strip double quotes at both ends; trim; strip full stops at the end; trim.
std::string clean_caption(std::string_view text);

// The prompt asking for one screen's caption.
std::string caption_prompt(std::string_view app_name, std::string_view description);

// The cleaned caption of a vision answer's `text`. An answer that leaves
// nothing (no text, or only quotes and full stops) is refused, so nothing
// empty is ever stored over a caption.
Result<std::string> caption_from_answer(const json& answer);

// The bytes to send for a caption of the screenshot `name` in the
// workspace's shots folder: a copy reduced by
// `sips -Z 900` in a private folder that is always removed, or the file
// itself when `sips` cannot run or fails.
Result<std::string> image_for_caption(const std::filesystem::path& workspace, const std::string& name);

// Captions the screenshot `name` of the workspace's shots folder: the
// reduced copy, the prompt, one vision request, the cleaned caption. Blocks
// for the request; stores nothing.
Result<std::string> caption_for(const std::filesystem::path& workspace, const std::string& name,
                                std::string_view app_name, std::string_view description);

// ---- commands ---------------------------------------------------------------

// Every screenshot in listing order. Their pictures together carry at most
// answer_budget::gathered_limit bytes: those beyond are listed with an
// empty `src`. The share of the answers' budget the pictures' text holds
// comes with them, taken before any is read.
struct ListedShots {
    std::vector<RawShot> shots;
    answer_budget::Share share;
};
Result<ListedShots> list_shots(const app::App& app, std::string_view project_id);
// Claims "shot-{ms}.png" exclusively (the next free millisecond when taken),
// has `xcrun simctl io booted screenshot` write into a private folder, and
// moves the picture in when it is a PNG.
Result<void> capture_screenshot(const app::App& app, std::string_view project_id);
// Captions one screenshot and stores its caption; a shot deleted while the
// service answered gets none.
Result<std::string> caption_shot(const app::App& app, std::string_view project_id, const std::string& name);
// Captions every screenshot in listing order, one request after another,
// then merges the new captions into what is stored by then, leaving out
// shots deleted meanwhile. A screenshot that fails is skipped; when none
// succeeds, the first failure is the answer.
Result<std::vector<NamedCaption>> caption_all(const app::App& app, std::string_view project_id);
Result<void> save_caption(const app::App& app, std::string_view project_id, const std::string& name,
                          const std::string& caption);
// Removes only what the listing could count (a regular file or a link named
// *.png; a link is unlinked, never followed) and the name's caption.
Result<void> delete_screenshot(const app::App& app, std::string_view project_id, const std::string& name);
// Writes each image into $HOME/Downloads/{slug}-screenshots by rename, opens
// the folder, and answers its path. Stops at the first fault.
Result<std::string> save_shots(const app::App& app, std::string_view project_id,
                               const std::vector<FramedImage>& images);

// Start-up: removes the temporary files an export killed half-way left in
// the export folders ("NAME-screenshots" under ~/Downloads). Call it before
// any command runs.
void sweep_export_leftovers();

} // namespace screenshots
