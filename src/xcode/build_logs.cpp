#include "xcode/build_logs.h"

#include "core/project.h"
#include "platform/base64.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text_util.h"
#include "platform/utf8.h"
#include "xcode/xcode_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const int fd = file->get();
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    size_t size = static_cast<size_t>(st.st_size);
    size_t want = std::min(size, max_bytes);
    off_t from = static_cast<off_t>(size - want);
    Tail tail{std::string(want, '\0'), from == 0};
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, tail.text.data() + got, want - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    tail.text.resize(got); // a file that shrank meanwhile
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
    TRY(process::run({"open", "-t", (workspace / project::build_folder_name / name).string()}));
    return {};
}

// Empties one log in place without following a link at its name.
Result<void> empty_log(const beneath::Fd& folder, std::string_view name)
{
    const std::string file(name);
    // O_NONBLOCK: a FIFO planted at the name must not hang the main thread.
    int fd = ::openat(folder.get(), file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Missing, a link, or a FIFO nobody reads: not a log of ours.
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO)
            return {};
        return fail(std::strerror(errno));
    }
    struct stat st { };
    Result<void> done;
    if (::fstat(fd, &st) != 0)
        done = fail(std::strerror(errno));
    else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)
        done = fail(std::strerror(errno));
    ::close(fd);
    return done;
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
    const auto folder = TRY(build_folder(app, id));
    auto log = read_tail(folder, build_log_name, tail_bytes(build_log_limit));
    if (!log)
        return fail(std::string(xcode::texts::no_build_log));
    // A tail that is not the whole file is longer than the limit, so the cut
    // always adds the note to it, as it would to the whole text.
    return cut_log(log->text, build_log_limit);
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
        TRY(empty_log(*folder, name));
    return {};
}

Result<std::optional<std::string>> project_thumbnail(const app::App& app, std::string_view id)
{
    auto folder = TRY(build_folder(app, id));
    if (!folder)
        return std::optional<std::string>{};
    auto file = beneath::open_regular(*folder, thumbnail_name);
    auto bytes = file ? beneath::read_all(*file) : Result<std::string>(fail(""));
    if (!bytes)
        return std::optional<std::string>{};
    return std::optional<std::string>{base64::encode(*bytes)};
}

} // namespace build_logs
