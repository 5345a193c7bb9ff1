#include "marketing/screenshots.h"

#include "marketing/ai.h"
#include "marketing/aso.h"
#include "marketing/marketing_texts.h"
#include "platform/answer_budget.h"
#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stored_json.h"
#include "platform/temp_dir.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace screenshots {

namespace texts = marketing::texts;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
// The export folder's name after the project's slug, under ~/Downloads.
constexpr std::string_view export_suffix = "-screenshots";
// A caption per screenshot, a few words each: far more than any project has.
constexpr size_t max_captions_bytes = 1u << 20;

constexpr std::string_view data_url_prefix = "data:image/png;base64,";

uint32_t be32(std::string_view bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16
        | uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

bool is_png_name(std::string_view name)
{
    return stdfs::path(name).extension() == ".png";
}

std::string captions_relative()
{
    return std::string(shots_relative) + "/" + std::string(captions_file);
}

// Unix time in `Unit`, 0 before 1970.
template <class Unit>
uint64_t unix_now()
{
    auto since = clocks::wall_now().time_since_epoch();
    return since.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<Unit>(since).count());
}

Result<stdfs::path> workspace_of(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    return store.workspace_path(project_id);
}

// The existing shots folder, reached beneath the workspace.
Result<beneath::Fd> open_shots(const stdfs::path& workspace)
{
    auto root = TRY(beneath::open_root(workspace));
    return beneath::open_dir(root, shots_relative);
}

// Removes a claimed name unless the capture was kept.
class Claim {
public:
    Claim(const beneath::Fd& dir, std::string name)
        : m_dir(dir),
          m_name(std::move(name))
    {
    }
    ~Claim()
    {
        if (!m_kept)
            (void)beneath::remove_file(m_dir, m_name);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    void keep() { m_kept = true; }
    const std::string& name() const { return m_name; }

private:
    const beneath::Fd& m_dir;
    std::string m_name;
    bool m_kept = false;
};

// Creates "shot-{ms}.png" exclusively: two captures in the same millisecond
// take the next free one, and nothing already there is ever replaced.
Result<std::string> claim_capture_name(const beneath::Fd& dir)
{
    for (uint64_t ms = unix_now<std::chrono::milliseconds>();; ++ms) {
        auto name = "shot-" + std::to_string(ms) + ".png";
        auto made = beneath::create_new(dir, name, 0644);
        if (made)
            return name;
        if (made.error().code != EEXIST)
            return fail(std::move(made.error().message));
    }
}

// The first bytes of an open file, as many as a PNG's header needs.
std::string file_head(const beneath::Opened& opened)
{
    return beneath::read_start(opened.file, 24).value_or(std::string());
}

// Whether anything at all stands at `name` in the shots folder; a link is
// not followed.
bool shot_exists(const stdfs::path& workspace, const std::string& name)
{
    auto dir = open_shots(workspace);
    return dir && beneath::type_of(*dir, name);
}

} // namespace

json to_json(RawShot&& shot)
{
    json out = json::object();
    out["name"] = std::move(shot.name);
    out["src"] = std::move(shot.src);
    out["caption"] = std::move(shot.caption);
    out["width"] = shot.width;
    out["height"] = shot.height;
    return out;
}

json to_json(const RawShot& shot)
{
    return to_json(RawShot(shot));
}

json to_json(const NamedCaption& caption)
{
    json out = json::object();
    out["name"] = caption.name;
    out["caption"] = caption.caption;
    return out;
}

Result<FramedImage> framed_image_from_json(const json& value)
{
    json_io::Fields<"name", "data"> fields(value, "struct FramedImage", json_io::FieldNaming::Unnamed);
    TRY(fields.check_shape(2));
    FramedImage image;
    image.name = TRY(fields.text("name"));
    image.data = TRY(fields.text("data"));
    return image;
}

Result<std::vector<FramedImage>> framed_images_from_json(const json& list)
{
    if (!list.is_array())
        return fail(json_io::invalid_type(list, "a sequence"));
    std::vector<FramedImage> images;
    for (const auto& item : list) {
        auto image = TRY(framed_image_from_json(item));
        images.push_back(std::move(image));
    }
    return images;
}

Result<stdfs::path> shots_dir(const project::ProjectStore& store, std::string_view project_id)
{
    auto workspace = TRY(store.workspace_path(project_id));
    return workspace / shots_relative;
}

std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view bytes)
{
    if (bytes.size() < 24 || !bytes.starts_with(png_signature))
        return std::nullopt;
    return std::pair{be32(bytes, 16), be32(bytes, 20)};
}

Result<void> check_name(std::string_view name)
{
    if (name.empty() || name == "." || name.find('/') != std::string_view::npos
        || name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos
        || name.find('\n') != std::string_view::npos)
        return fail(std::string(texts::invalid_name));
    return {};
}

Result<Captions> read_captions(const project::ProjectStore& store, std::string_view project_id)
{
    Captions captions;
    auto workspace = TRY(store.workspace_path(project_id));
    // Named by its place in the workspace and read beneath it, as the agent
    // may plant anything there.
    const auto file = captions_relative();
    auto text = beneath::read_small(workspace, file, max_captions_bytes, beneath::Content::Text);
    // A link at the name is not ours to read: like a missing file, it is
    // replaced by the next save, never written through.
    if (!text && text.error().kind == beneath::Error::Kind::Outside)
        text = std::optional<std::string>();
    // Worded as every stored file that cannot be used is.
    if (!text) {
        std::string_view reason = text.error().message;
        if (reason.ends_with('.'))
            reason.remove_suffix(1);
        return fail(stored_json::unreadable(file, reason));
    }
    auto parsed = TRY(stored_json::parse(file, *text));
    if (!parsed)
        return captions;
    if (!parsed->is_object())
        return fail(stored_json::unreadable(file, texts::captions_not_a_map));
    for (auto& [name, caption] : parsed->items()) {
        if (!caption.is_string())
            return fail(stored_json::unreadable(file, texts::captions_not_a_map));
        captions[name] = caption.get<std::string>();
    }
    return captions;
}

Result<void> write_captions(const project::ProjectStore& store, std::string_view project_id, const Captions& captions)
{
    auto workspace = TRY(store.workspace_path(project_id));
    json object = json::object();
    for (const auto& [name, caption] : captions)
        object[name] = caption;
    auto text = TRY(fs::dump(object, fs::JsonStyle::Compact));
    // The folder is never made for the captions alone.
    auto dir = TRY(open_shots(workspace));
    return beneath::write_atomic(dir, captions_file, text);
}

Result<void> update_captions(const project::ProjectStore& store, std::string_view project_id,
                             const std::function<bool(Captions&)>& change)
{
    auto dir = TRY(store.project_dir(project_id));
    // One lock per project, named by the store's own path (not the
    // workspace's, whose folders the agent may swap for links).
    file_lock::Guard guard(dir / captions_file);
    auto captions = TRY(read_captions(store, project_id));
    if (!change(captions))
        return {};
    return write_captions(store, project_id, captions);
}

std::vector<std::string> raw_shots(const beneath::Fd& shots)
{
    std::vector<std::string> names;
    auto entries = beneath::list(shots, ".");
    if (!entries)
        return names;
    for (auto& entry : *entries)
        if (entry.type == beneath::Entry::Type::File && is_png_name(entry.name))
            names.push_back(std::move(entry.name));
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<FoundShot> find_shot(const beneath::Fd& shots, const std::string& name)
{
    if (!utf8::valid(name))
        return std::nullopt;
    auto opened = beneath::open_small(shots, name, beneath::image_limit);
    if (!opened || !*opened)
        return std::nullopt;
    auto size = png_size(file_head(**opened));
    if (!size)
        return std::nullopt;
    return FoundShot{name, (*opened)->size, size->first, size->second};
}

Result<void> read_shot(const beneath::Fd& shots, const FoundShot& found, RawShot& shot)
{
    // No larger than it was found: a shot that grew since is not read.
    auto opened = TRY(beneath::open_small(shots, found.name, found.bytes));
    if (!opened || png_size(file_head(*opened)) != std::pair{found.width, found.height})
        return fail(std::string(texts::cant_read_screenshot));
    // The data URL is encoded into its final place, straight from the file:
    // these are the largest answers the page asks for.
    std::string src(data_url_prefix);
    TRY(beneath::append_base64(*opened, src));
    shot.src = std::move(src);
    return {};
}

std::string clean_caption(std::string_view text)
{
    auto strip = [&](char c, bool front) {
        while (!text.empty() && text.back() == c)
            text.remove_suffix(1);
        while (front && !text.empty() && text.front() == c)
            text.remove_prefix(1);
    };
    text = text_util::trim(text);
    strip('"', true);
    text = text_util::trim(text);
    strip('.', false);
    return std::string(text_util::trim(text));
}

std::string caption_prompt(std::string_view app_name, std::string_view description)
{
    std::string prompt = std::string(texts::caption_prompt_head) + "\"" + std::string(app_name) + "\".";
    if (auto context = text_util::trim(description); !context.empty())
        prompt += std::string(texts::caption_context_lead) + std::string(context) + ".";
    return prompt + std::string(texts::caption_prompt_request);
}

Result<std::string> caption_from_answer(const json& answer)
{
    auto text = answer.is_object() ? answer.find("text") : answer.end();
    auto caption =
        text != answer.end() && text->is_string() ? clean_caption(text->get_ref<const std::string&>()) : std::string();
    if (caption.empty())
        return fail(std::string(texts::no_caption_returned));
    return caption;
}

Result<std::string> image_for_caption(const stdfs::path& workspace, const std::string& name)
{
    auto cant_read = [] { return fail(std::string(texts::cant_read_screenshot)); };
    auto read = beneath::read_small(workspace, std::string(shots_relative) + "/" + name, beneath::image_limit);
    if (!read || !*read)
        return cant_read();
    const auto& full = *read;
    // `sips` gets a copy in a private folder, never a path into the
    // workspace, and the folder goes with everything in it.
    auto work = temp_dir::Folder::make("tallox-vision-");
    if (!work)
        return *full;
    const auto copy = *work / "shot.png";
    const auto reduced = *work / ("tallox-vision-" + std::to_string(unix_now<std::chrono::nanoseconds>()) + ".png");
    if (!fs::write_atomic(copy, *full))
        return *full;
    auto run = process::run({"sips", "-Z", "900", copy.string(), "--out", reduced.string()});
    if (!run || !run->success())
        return *full;
    auto small = fs::read_file(reduced);
    if (!small)
        return cant_read();
    return *small;
}

Result<std::string> caption_for(const stdfs::path& workspace, const std::string& name, std::string_view app_name,
                                std::string_view description)
{
    auto image = TRY(image_for_caption(workspace, name));
    auto answer = TRY(ai::call_proxy_vision(base64::encode(image), "image/png", caption_prompt(app_name, description)));
    return caption_from_answer(answer);
}

// ---- commands ---------------------------------------------------------------

Result<ListedShots> list_shots(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    // Captions that cannot be read show as none: the shots are still listed,
    // and a save fails naming the file rather than writing over it.
    auto captions = read_captions(store, project_id).value_or(Captions{});
    ListedShots listed;
    auto dir = open_shots(workspace);
    if (!dir)
        return listed;
    std::vector<FoundShot> found;
    for (const auto& name : raw_shots(*dir))
        if (auto shot = find_shot(*dir, name))
            found.push_back(std::move(*shot));
    // In listing order, each picture that still fits in what one answer
    // carries; the answer's share is taken before any is read.
    std::vector<bool> carried(found.size());
    size_t carried_bytes = 0, text_bytes = 0;
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i].bytes <= answer_budget::gathered_limit - carried_bytes) {
            carried[i] = true;
            carried_bytes += found[i].bytes;
            text_bytes += data_url_prefix.size() + base64::encoded_size(found[i].bytes);
        }
    listed.share = TRY(answer_budget::answers().take(text_bytes));
    for (size_t i = 0; i < found.size(); ++i) {
        auto caption = captions.find(found[i].name);
        RawShot shot{found[i].name,
                     {},
                     caption == captions.end() ? std::string() : caption->second,
                     found[i].width,
                     found[i].height};
        // One that changed since it was found is no screenshot to list.
        if (carried[i] && !read_shot(*dir, found[i], shot))
            continue;
        listed.shots.push_back(std::move(shot));
    }
    return listed;
}

Result<void> capture_screenshot(const app::App& app, std::string_view project_id)
{
    auto workspace = TRY(workspace_of(app, project_id));
    auto root = TRY(beneath::open_root(workspace));
    auto dir = TRY(beneath::make_dirs(root, shots_relative));
    auto name = TRY(claim_capture_name(dir));
    Claim claim(dir, std::move(name));

    // The simulator writes into a private folder; only a PNG moves in.
    auto work = TRY(temp_dir::Folder::make());
    const auto taken = work / claim.name();
    auto run = process::run({"xcrun", "simctl", "io", "booted", "screenshot", taken.string()});
    if (!run)
        return fail(process::failure_text(run.error(), texts::failed_to_run_simctl));
    if (!run->success())
        return fail(std::string(texts::cant_capture));
    auto bytes = fs::read_file(taken);
    if (!bytes || !png_size(*bytes))
        return fail(std::string(texts::captured_invalid));
    TRY(fs::write_atomic_at(dir.get(), claim.name(), *bytes));
    claim.keep();
    return {};
}

Result<std::string> caption_shot(const app::App& app, std::string_view project_id, const std::string& name)
{
    TRY(check_name(name));
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto workspace = TRY(store.workspace_path(project_id));
    if (!shot_exists(workspace, name))
        return fail(std::string(texts::screenshot_not_found));
    auto copy = TRY(aso::load_aso(store, project_id));
    auto caption = TRY(caption_for(workspace, name, project.name, copy.description));
    bool gone = false;
    TRY(update_captions(store, project_id, [&](Captions& captions) {
        gone = !shot_exists(workspace, name);
        if (!gone)
            captions[name] = caption;
        return !gone;
    }));
    if (gone)
        return fail(std::string(texts::screenshot_not_found));
    return caption;
}

Result<std::vector<NamedCaption>> caption_all(const app::App& app, std::string_view project_id)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    auto workspace = TRY(store.workspace_path(project_id));
    std::vector<std::string> names;
    if (auto dir = open_shots(workspace))
        names = raw_shots(*dir);
    if (names.empty())
        return fail(std::string(texts::capture_first));

    // No lock while the service answers: captions saved or shots deleted
    // meanwhile are what the merge below starts from.
    const auto copy = TRY(aso::load_aso(store, project_id));
    const auto& description = copy.description;
    std::vector<NamedCaption> made;
    std::optional<std::string> first_failure;
    for (const auto& name : names) {
        if (!utf8::valid(name))
            continue;
        auto caption = caption_for(workspace, name, project.name, description);
        if (caption)
            made.push_back({name, std::move(*caption)});
        else if (!first_failure)
            first_failure = caption.error();
    }
    if (made.empty() && first_failure)
        return fail(*first_failure);

    std::vector<NamedCaption> kept;
    TRY(update_captions(store, project_id, [&](Captions& captions) {
        for (auto& caption : made) {
            if (!shot_exists(workspace, caption.name))
                continue;
            captions[caption.name] = caption.caption;
            kept.push_back(std::move(caption));
        }
        return !kept.empty();
    }));
    return kept;
}

Result<void> save_caption(const app::App& app, std::string_view project_id, const std::string& name,
                          const std::string& caption)
{
    TRY(check_name(name));
    auto store = TRY(project::store(app));
    return update_captions(store, project_id, [&](Captions& captions) {
        captions[name] = caption;
        return true;
    });
}

Result<void> delete_screenshot(const app::App& app, std::string_view project_id, const std::string& name)
{
    TRY(check_name(name));
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(project_id));
    if (is_png_name(name)) {
        auto dir = open_shots(workspace);
        // A folder is never removed; a link goes, its target stays.
        auto type = dir ? beneath::type_of(*dir, name) : std::nullopt;
        if (type == beneath::Entry::Type::File || type == beneath::Entry::Type::Link)
            (void)beneath::remove_file(*dir, name);
    }
    return update_captions(store, project_id, [&](Captions& captions) { return captions.erase(name) > 0; });
}

Result<std::string> save_shots(const app::App& app, std::string_view project_id, const std::vector<FramedImage>& images)
{
    auto store = TRY(project::store(app));
    auto project = TRY(store.load(project_id));
    if (images.empty())
        return fail(std::string(texts::nothing_to_export));
    // A relative HOME would put the export under whatever folder we run in.
    auto home = paths::env("HOME");
    if (home.empty() || home[0] != '/' || !utf8::valid(home))
        return fail(std::string(texts::no_home_folder));
    // Two images of one name would leave only the later one.
    std::set<std::string_view> seen;
    for (const auto& image : images)
        if (check_name(image.name) && !seen.insert(image.name).second)
            return fail(std::string(texts::name_given_twice) + image.name + ".");

    // Downloads is the user's own folder; the export folder inside it is
    // made and opened without following a link, so one planted at its name
    // cannot send the images elsewhere.
    const auto downloads = stdfs::path(home) / "Downloads";
    const auto name = project::slugify(project.name) + std::string(export_suffix);
    const auto folder = downloads / name;
    std::error_code ec;
    stdfs::create_directories(downloads, ec);
    if (ec)
        return fail(ec.message());
    auto downloads_dir = TRY(beneath::open_root(downloads));
    auto dir = TRY(beneath::make_dirs(downloads_dir, name));
    for (const auto& image : images) {
        TRY(check_name(image.name));
        auto bytes = base64::decode_described(image.data);
        if (!bytes)
            return fail(std::string(texts::bad_image_data) + bytes.error().message);
        TRY(fs::write_atomic_at(dir.get(), image.name, *bytes));
    }
    process::Options handed_over;
    handed_over.time_limit = process::hand_over_time_limit;
    (void)process::run({"open", folder.string()}, handed_over);
    return folder.string();
}

void sweep_export_leftovers()
{
    auto home = paths::env("HOME");
    if (home.empty() || home[0] != '/')
        return;
    std::error_code ec;
    for (stdfs::directory_iterator it(stdfs::path(home) / "Downloads", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!it->path().filename().string().ends_with(export_suffix) || it->is_symlink(ignored)
            || !it->is_directory(ignored))
            continue;
        for (stdfs::directory_iterator file(it->path(), ignored), none; !ignored && file != none;
             file.increment(ignored)) {
            std::error_code kept;
            if (fs::is_temporary_name(file->path().filename().string()) && file->is_regular_file(kept)
                && !file->is_symlink(kept))
                stdfs::remove(file->path(), kept);
        }
    }
}

} // namespace screenshots
