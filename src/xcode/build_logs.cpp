#include "xcode/build_logs.h"

#include "core/project.h"
#include "platform/base64.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text_util.h"
#include "platform/utf8.h"
#include "xcode/xcode_texts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace stdfs = std::filesystem;

namespace build_logs {

namespace {

bool is_lead(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
}

bool is_blank(std::string_view s)
{
    return text_util::trim(s).empty();
}

// The end of a log: the whole file when it is at most `max_bytes` long, else
// its last `max_bytes` less any partial character at the front.
struct Tail {
    std::string text;
    bool whole = true;
};

using Folder = std::optional<beneath::Fd>;

// The workspace's build folder, reached beneath the workspace without
// following a link: a link at its name reads as no folder. Only a bad id or
// a store that cannot be opened fail.
Result<Folder> build_folder(const app::App& app, std::string_view id)
{
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(id));
    auto root = beneath::open_root(workspace);
    auto folder = root ? beneath::open_dir(*root, project::build_folder_name) : Result<beneath::Fd>(fail(root.error()));
    if (!folder)
        return Folder{};
    return Folder{std::move(*folder)};
}

// Nothing when the folder or file is missing, is not what it should be, is
// unreadable or its end is not UTF-8.
std::optional<Tail> read_tail(const Folder& folder, std::string_view name, size_t max_bytes)
{
    if (!folder)
        return std::nullopt;
    auto file = beneath::open_regular(*folder, name);
    if (!file)
        return std::nullopt;
    auto end = beneath::read_end(*file, max_bytes);
    if (!end)
        return std::nullopt;
    Tail tail{std::move(end->bytes), end->whole};
    if (!tail.whole) {
        size_t start = 0;
        while (start < tail.text.size() && start < 3 && !is_lead(tail.text[start]))
            ++start;
        tail.text.erase(0, start);
    }
    if (!utf8::valid(tail.text))
        return std::nullopt;
    return tail;
}

Result<void> open_in_editor(const app::App& app, std::string_view id, std::string_view name, std::string_view missing)
{
    // Only a log that is a regular file in the real build folder is handed
    // over; its path then leads to that same file.
    auto folder = TRY(build_folder(app, id));
    if (!folder || !beneath::open_regular(*folder, name))
        return fail(std::string(missing));
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(id));
    // The editor's own exit status says nothing about the log; only a
    // failure to start `open` is reported.
    process::Options options;
    options.time_limit = process::hand_over_time_limit;
    TRY(process::run({"open", "-t", (workspace / project::build_folder_name / name).string()}, options));
    return {};
}

// A log text cut to its last `limit` characters behind the truncation note
// when it is longer than `limit` bytes.
std::string cut_log(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t chars = static_cast<size_t>(std::count_if(text.begin(), text.end(), is_lead));
    size_t drop = chars > limit ? chars - limit : 0;
    size_t at = 0;
    for (; drop > 0; ++at)
        if (at + 1 >= text.size() || is_lead(text[at + 1]))
            --drop;
    return std::string(xcode::texts::log_truncated) + "\n" + text.substr(at);
}

} // namespace

Result<std::string> read_build_log(const app::App& app, std::string_view id)
{
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(id));
    const auto file = std::string(project::build_folder_name) + "/" + std::string(build_log_name);
    auto log = beneath::read_tail(workspace, file, tail_bytes(build_log_limit), beneath::Content::Text);
    // A link on the way is no log of ours; a log that is there and cannot be
    // read (a pipe, bytes that are not text) is a failure naming it, never
    // "no log yet".
    if (!log && log.error().kind == beneath::Error::Kind::Outside)
        return fail(std::string(xcode::texts::no_build_log));
    if (!log)
        return fail(beneath::not_read(file, log.error()));
    if (!*log)
        return fail(std::string(xcode::texts::no_build_log));
    // A tail that is not the whole file is longer than the limit, so the cut
    // always adds the note to it, as it would to the whole text.
    return cut_log((*log)->bytes, build_log_limit);
}

Result<std::string> read_console_log(const app::App& app, std::string_view id)
{
    const auto folder = TRY(build_folder(app, id));
    constexpr size_t max = tail_bytes(console_log_limit);
    Tail out = read_tail(folder, console_log_name, max).value_or(Tail{});
    Tail printed = read_tail(folder, console_stdout_name, max).value_or(Tail{});
    // Blank is judged on whole files only: a file too long to read whole
    // holds more than white space as far as the cut is concerned.
    if (!printed.whole || !is_blank(printed.text)) {
        if (!out.text.empty() || !out.whole)
            out.text += "\n";
        out.text += printed.text;
        out.whole = out.whole && printed.whole;
    }
    if (out.whole && is_blank(out.text))
        return fail(std::string(xcode::texts::no_console_output));
    return cut_log(out.text, console_log_limit);
}

Result<void> open_build_log(const app::App& app, std::string_view id)
{
    return open_in_editor(app, id, build_log_name, xcode::texts::no_build_log);
}

Result<void> open_console_log(const app::App& app, std::string_view id)
{
    return open_in_editor(app, id, console_log_name, xcode::texts::no_console_log);
}

Result<void> clear_log(const app::App& app, std::string_view id, std::string_view which)
{
    auto folder = TRY(build_folder(app, id));
    // No build folder of ours (missing, or a link at its name): no log to
    // empty.
    if (!folder)
        return {};
    std::vector<std::string_view> files = which == "build"
        ? std::vector<std::string_view>{build_log_name}
        : std::vector<std::string_view>{console_log_name, console_stdout_name};
    // Emptied in place rather than replaced: a running app keeps writing its
    // console to the same file, and its new lines must still show.
    for (std::string_view name : files)
        TRY(beneath::truncate(*folder, name));
    return {};
}

Result<std::optional<Thumbnail>> project_thumbnail(const app::App& app, std::string_view id)
{
    auto store = TRY(project::store(app));
    auto workspace = TRY(store.workspace_path(id));
    // A picture of a phone's screen is a few megabytes; the agent can put
    // anything at its name.
    const auto file = std::string(project::build_folder_name) + "/" + std::string(thumbnail_name);
    auto opened = beneath::open_small(workspace, file, beneath::image_limit);
    if (!opened && opened.error().kind == beneath::Error::Kind::Outside)
        return std::optional<Thumbnail>{}; // a link is no thumbnail of ours
    if (!opened)
        return fail(beneath::not_read(file, opened.error()));
    if (!*opened)
        return std::optional<Thumbnail>{};
    // The page asks for every project's at once: the text is encoded
    // straight from the file into its one place, in its turn.
    auto share = TRY(answer_budget::answers().take(base64::encoded_size((*opened)->size)));
    Thumbnail thumbnail{{}, std::move(share)};
    auto read = beneath::append_base64(**opened, thumbnail.base64);
    if (!read)
        return fail(beneath::not_read(file, beneath::Error{beneath::Error::Kind::System, 0, read.error()}));
    return std::optional<Thumbnail>{std::move(thumbnail)};
}

} // namespace build_logs
