/*
 * Sets, generates and reads back a project's app icon. generate_icon asks the AI service for a
 * picture from icon_prompt, and set_app_icon decodes an uploaded base64 text; both then pass the
 * bytes to save_icon. save_icon squares and resamples the picture with `sips` in a temporary
 * folder, then writes the result and the icon set's Contents.json beneath the workspace.
 * get_app_icon reads the stored picture back as base64. Each step returns on the first failure
 * through TRY, so later steps never run after an earlier one fails.
 */
#include "marketing/app_icon.h"

#include "core/icon_set.h"
#include "core/project.h"
#include "marketing/ai.h"
#include "marketing/marketing_texts.h"
#include "platform/base64.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace app_icon {

namespace {

// Trimmed and decoded; an empty image is a fault like any other.
Result<std::string> decode_image(std::string_view text, std::string_view lead)
{
    // The decoder's own message follows the caller's lead, so both a decode failure and an empty
    // result read as one sentence about the same image.
    auto bytes = base64::decode_described(text_util::trim(text));
    if (!bytes)
        return fail(std::string(lead) + bytes.error().message);
    if (bytes->empty())
        return fail(std::string(lead) + std::string(marketing::texts::image_is_empty));
    return std::move(*bytes);
}

// An unsigned 32-bit decimal, an optional leading plus sign allowed.
std::optional<uint32_t> read_u32(std::string_view text)
{
    // std::from_chars takes no plus sign, so it is dropped here; a minus sign still fails because
    // the target is unsigned.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects "" and a lone "+", trailing text such as "640px", and overflow such as "4294967296".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Each side is left empty when `sips` failed or did not report it as a number.
struct Size {
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
};

// `sips -g` prints lines such as "pixelWidth: 640", which gives 640; when the process cannot run,
// both sides stay empty and save_icon skips the crop.
Size measure(const std::string& path)
{
    Size size;
    auto run = process::run({"sips", "-g", "pixelWidth", "-g", "pixelHeight", path});
    if (!run)
        return size;
    // Lossy decoding keeps stray bytes in the tool's output from stopping the scan.
    auto out = utf8::lossy(run->out);
    for (auto line : text_util::lines(out)) {
        line = text_util::trim(line);
        // 11 and 12 are the lengths of "pixelWidth:" and "pixelHeight:"; if a key repeats, its
        // last line wins.
        if (line.starts_with("pixelWidth:"))
            size.width = read_u32(text_util::trim(line.substr(11)));
        else if (line.starts_with("pixelHeight:"))
            size.height = read_u32(text_util::trim(line.substr(12)));
    }
    return size;
}

} // namespace

// For example, a style of "  flat " adds the style lead followed by "flat.".
std::string icon_prompt(std::string_view app_name, std::string_view style)
{
    std::string prompt = std::string(marketing::texts::icon_prompt_head) + std::string(app_name)
        + std::string(marketing::texts::icon_prompt_tail);
    if (auto trimmed = text_util::trim(style); !trimmed.empty())
        prompt += std::string(marketing::texts::icon_style_lead) + std::string(trimmed) + ".";
    return prompt;
}

Result<std::string> generated_image(const json& answer)
{
    // find is only valid on objects, so any other answer counts as having no image.
    auto it = answer.is_object() ? answer.find("image") : answer.end();
    // A blank image text is refused as missing rather than reported as a decode failure.
    if (it == answer.end() || !it->is_string() || text_util::trim(it->get_ref<const std::string&>()).empty())
        return fail(std::string(marketing::texts::no_image_returned));
    return decode_image(it->get_ref<const std::string&>(), marketing::texts::cant_read_generated_image);
}

Result<void> save_icon(const std::filesystem::path& workspace, std::string_view image)
{
    auto root = TRY(beneath::open_root(workspace));
    auto dir = TRY(beneath::make_dirs(root, icon_set::relative));

    // `sips` works on a copy in a private folder: it writes through whatever
    // path it is given, and the icon set's path belongs to the workspace.
    auto work = TRY(temp_dir::Folder::make());
    const auto copy = (work / icon_set::icon_file).string();
    TRY(fs::write_atomic(copy, image));
    auto size = measure(copy);
    // The crop runs only with both sides known: 1200 × 800 gives "800", so sips -c 800 800. Its
    // result is ignored, so a failed crop leaves the copy as written.
    if (size.width && size.height) {
        auto side = std::to_string(std::min(*size.width, *size.height));
        (void)process::run({"sips", "-c", side, side, copy});
    }
    (void)process::run({"sips", "-z", "1024", "1024", copy});
    // What sips left, or the image as it came when it left nothing readable.
    auto stored = fs::read_file(copy);
    // An empty read counts like a failed one, so an image is stored even when sips left a blank
    // file.
    if (!stored || stored->empty())
        stored = std::string(image);

    // The picture goes first; if that write fails, Contents.json is not written.
    TRY(beneath::write_atomic(dir, icon_set::icon_file, *stored));
    return beneath::write_atomic(dir, icon_set::contents_file, icon_set::contents_json);
}

Result<std::string> generate_icon(const app::App& app, std::string_view project_id, std::string_view style)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    // The AI request and the image check both come before the workspace is touched, so a failed or
    // unusable answer writes nothing.
    auto answer = TRY(ai::call_proxy("icon", icon_prompt(project.name, style)));
    auto image = TRY(generated_image(answer));
    auto workspace = TRY(store.workspace_path(project_id));
    TRY(save_icon(workspace, image));
    // As generated, not as stored: the stored copy may have been squared.
    return answer["image"].get<std::string>();
}

Result<void> set_app_icon(const app::App& app, std::string_view project_id, std::string_view data)
{
    // Decoding comes first, so bad data fails before the store is opened.
    auto image = TRY(decode_image(data, marketing::texts::cant_read_image));
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    return save_icon(workspace, image);
}

Result<std::string> get_app_icon(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    const auto file = std::string(icon_set::relative) + "/" + std::string(icon_set::icon_file);
    // The read is bounded by the image limit. The result holds nothing when no file is there,
    // which gives "".
    auto bytes = beneath::read_small(workspace, file, beneath::image_limit);
    // A link is not followed: no icon of ours, as nothing there is.
    if (!bytes && bytes.error().kind == beneath::Error::Kind::Outside)
        return std::string();
    if (!bytes)
        return fail(beneath::not_read(file, bytes.error()));
    return *bytes ? base64::encode(**bytes) : std::string();
}

} // namespace app_icon
