/*
 * Keeps each project as a folder under the store root, named by its id and holding a JSON manifest
 * and a workspace copied from the app template. ProjectStore turns an id into a folder only after
 * check_id passes, and the free functions build a store from the app's settings before they list,
 * create, rename, restore or delete through it. Creating writes the workspace before the manifest,
 * and list shows only folders with a readable manifest. The log functions read, open or empty
 * files in the workspace's build folder, cutting long text with cut_log. The ios namespace copies
 * the template into a temporary sibling and renames it into place.
 */
#include "core/project_store.h"

#include "core/core_texts.h"
#include "core/resources.h"
#include "core/settings.h"
#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace stdfs = std::filesystem;

namespace {

// Every project folder holds its manifest under this name, and list skips any folder where it
// cannot be read.
constexpr const char* manifest_file = "project.json";
// create_project uses this when the bundle prefix setting is blank after trimming, so a project
// named `My App` gets `com.example.my-app`.
constexpr const char* default_prefix = "com.example";

std::string message(std::string_view text) { return std::string(text); }

// Empty once white space is trimmed from both ends.
bool is_blank(std::string_view s) { return text_util::trim(s).empty(); }

// A log's text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const stdfs::path& path)
{
    // Text that is not valid UTF-8 reads as absent, the same as a missing file, so callers can
    // pass the result on as a string.
    auto text = fs::read_file(path);
    if (!text || !utf8::valid(*text))
        return std::nullopt;
    return std::move(*text);
}

Result<stdfs::path> build_folder(const app::App& app, std::string_view id)
{
    // The id goes through the store, so an id that fails check_id is refused before any path is
    // built; the result is {root}/{id}/workspace/{build_folder_name}.
    auto store = TRY(project::store(app));
    return TRY(store.workspace_path(id)) / project::build_folder_name;
}

Result<void> open_in_editor(const stdfs::path& file, std::string_view missing)
{
    std::error_code ec;
    // An error from exists counts as not found, so both cases give the `missing` message.
    if (!stdfs::exists(file, ec))
        return fail(message(missing));
    // The editor's own exit status says nothing about the log; only a
    // failure to start `open` is reported.
    TRY(process::run({"open", "-t", file.string()}));
    return {};
}

// Times before the epoch clamp to zero rather than wrapping in the unsigned cast; unix_seconds
// below does the same.
uint64_t unix_millis(std::chrono::system_clock::time_point t)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t)
{
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

} // namespace

namespace project {

ojson to_json(const Project& p)
{
    ojson out = ojson::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["bundle_id"] = p.bundle_id;
    out["created_at"] = p.created_at;
    return out;
}

Result<Project> from_json_text(const std::string& text)
{
    json parsed;
    try {
        // Parse errors come back as failures carrying the JSON library's message instead of
        // escaping as exceptions. Keys beyond the four are ignored.
        parsed = json::parse(text);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (!parsed.is_object())
        return fail("invalid type: expected a project manifest object");
    Project p;
    // A member pointer for each string key lets one loop check presence and type and then assign;
    // it fails at the first bad key, in this order.
    for (auto [key, field] : {std::pair{"id", &Project::id}, {"name", &Project::name},
                              {"bundle_id", &Project::bundle_id}}) {
        auto it = parsed.find(key);
        if (it == parsed.end())
            return fail(std::string("missing field `") + key + "`");
        if (!it->is_string())
            return fail(std::string("invalid type for `") + key + "`: expected a string");
        p.*field = it->get<std::string>();
    }
    auto it = parsed.find("created_at");
    if (it == parsed.end())
        return fail("missing field `created_at`");
    // Negative and fractional values fail this test, so -5 or 1.5 is refused while 42 passes.
    if (!it->is_number_unsigned())
        return fail("invalid type for `created_at`: expected a non-negative integer");
    p.created_at = it->get<uint64_t>();
    return p;
}

Result<void> check_id(std::string_view id)
{
    // Empty ids and ids with upper case, dots or slashes are refused, so joining an id to the root
    // can never name `..` or leave the root.
    bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain)
        return fail(message(core::texts::bad_project_id));
    return {};
}

std::string slugify(std::string_view name)
{
    std::string out;
    // Bytes of non-ASCII characters join the run of other characters.
    for (unsigned char c : name) {
        // The < 0x80 test limits isalnum to ASCII whatever the locale is.
        if (c < 0x80 && std::isalnum(c)) {
            out.push_back(static_cast<char>(std::tolower(c)));
        } else if (!out.empty() && out.back() != '-') {
            out.push_back('-');
        }
    }
    // For example, `My App!` builds `my-app-`, which trims to `my-app`. A name with no ASCII
    // letters or digits gives `app`.
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    // Nothing is ever appended as a leading hyphen, so only the end needs trimming.
    return out.empty() ? "app" : out;
}

Result<std::filesystem::path> ProjectStore::project_dir(std::string_view id) const
{
    // The id is checked here, so every method built on project_dir gets the same check.
    TRY(check_id(id));
    return root / id;
}

Result<std::filesystem::path> ProjectStore::workspace_path(std::string_view id) const
{
    return TRY(project_dir(id)) / "workspace";
}

Result<Project> ProjectStore::load(std::string_view id) const
{
    auto dir = TRY(project_dir(id));
    // Both a missing manifest and a malformed one fail here, whereas list skips them.
    return from_json_text(TRY(fs::read_file(dir / manifest_file)));
}

Result<std::vector<Project>> ProjectStore::list() const
{
    std::error_code ec;
    // A root that does not exist yet, or cannot be checked, gives an empty list rather than an
    // error, because store() never creates the root.
    if (!stdfs::is_directory(root, ec))
        return std::vector<Project>{};
    std::vector<Project> out;
    stdfs::directory_iterator it(root, ec);
    // An error from the iterator ends the loop and is reported after it. A failed read or parse
    // only skips that entry, and plain files fail the read and are skipped too.
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        auto text = fs::read_file(it->path() / manifest_file);
        if (!text)
            continue;
        if (auto p = from_json_text(*text))
            out.push_back(std::move(*p));
    }
    if (ec)
        return fail(ec.message());
    // stable_sort keeps directory order among projects created in the same second.
    std::stable_sort(out.begin(), out.end(),
                     [](const Project& a, const Project& b) { return a.created_at > b.created_at; });
    return out;
}

Result<void> ProjectStore::restore(const Project& p) const
{
    auto dir = TRY(project_dir(p.id));
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec)
        return fail(ec.message());
    // scaffold_into returns at once when the workspace exists, so restoring a live project keeps
    // its files and only rewrites the manifest.
    TRY(ios::scaffold_into(dir / "workspace"));
    return write_manifest(dir, p);
}

Result<ProjectStore> store(const app::App& app)
{
    return ProjectStore{TRY(settings::data_file(app, "projects"))};
}

Result<void> write_manifest(const std::filesystem::path& folder, const Project& p)
{
    return fs::write_json(folder / manifest_file, to_json(p), fs::JsonStyle::Pretty);
}

Result<std::vector<Project>> list_projects(const app::App& app)
{
    return TRY(store(app)).list();
}

Result<Project> create_project(const app::App& app, const std::string& name)
{
    std::string prefix = settings::current(app).bundle_prefix;
    if (is_blank(prefix))
        prefix = default_prefix;
    auto st = TRY(store(app));
    // One clock reading feeds both the id's millisecond suffix and the created_at seconds, so the
    // two agree.
    const auto now = clocks::wall_now();
    uint64_t millis = unix_millis(now);
    std::string slug = slugify(name);
    // The id stays empty until the loop below finds a free folder.
    Project p{"", name, prefix + "." + slug, unix_seconds(now)};

    std::error_code ec;
    stdfs::create_directories(st.root, ec);
    if (ec)
        return fail(ec.message());
    // Two projects of one name made within the same millisecond would share a
    // folder, and the second manifest would replace the first; take the next
    // free millisecond instead.
    stdfs::path dir;
    // create_directory returns false with no error when the name is taken, which moves on to the
    // next value, for example from `my-app-1000` to `my-app-1001`; any real error stops the loop.
    for (;; ++millis) {
        p.id = slug + "-" + std::to_string(millis);
        dir = st.root / p.id;
        if (stdfs::create_directory(dir, ec))
            break;
        if (ec)
            return fail(ec.message());
    }
    // The workspace comes before the manifest, so if scaffolding fails the folder has no manifest
    // and list skips it.
    TRY(ios::scaffold_into(dir / "workspace"));
    TRY(write_manifest(dir, p));
    return p;
}

Result<Project> rename_project(const app::App& app, std::string_view id, const std::string& name)
{
    auto st = TRY(store(app));
    // Loading first makes a missing or damaged manifest fail the rename instead of a fresh
    // manifest being written. Only the name changes; id, bundle_id and created_at stay.
    Project p = TRY(st.load(id));
    p.name = name;
    TRY(write_manifest(TRY(st.project_dir(id)), p));
    return p;
}

Result<void> delete_project(const app::App& app, std::string_view id)
{
    auto dir = TRY(TRY(store(app)).project_dir(id));
    std::error_code ec;
    // symlink_status makes a dangling link at the path count as present so it gets removed.
    // remove_all deletes a link itself, not its target.
    if (!stdfs::exists(stdfs::symlink_status(dir, ec)))
        return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    stdfs::remove_all(dir, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

std::string cut_log(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    // Any byte that is not a continuation byte (10xxxxxx) starts a character, so counting these
    // bytes counts UTF-8 characters.
    auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; };
    size_t chars = static_cast<size_t>(std::count_if(text.begin(), text.end(), is_lead));
    // The limit is tested in bytes but the cut is made in characters. A text longer than `limit`
    // bytes but with no more than `limit` characters keeps all of its text, still behind the note.
    size_t drop = chars > limit ? chars - limit : 0;
    size_t at = 0;
    // This skips `drop` whole characters; a character ends where the next byte is a lead byte or
    // the text ends. For example, `abcde` with limit 3 drops 2, stops at index 2 and keeps `cde`.
    for (; drop > 0; ++at)
        if (at + 1 >= text.size() || is_lead(text[at + 1]))
            --drop;
    return std::string(core::texts::log_truncated) + "\n" + text.substr(at);
}

Result<std::string> read_build_log(const app::App& app, std::string_view id)
{
    auto folder = TRY(build_folder(app, id));
    // A missing log and one that is not UTF-8 both give the no_build_log message.
    auto text = read_text(folder / project::build_log_name);
    if (!text)
        return fail(message(core::texts::no_build_log));
    return cut_log(*text, build_log_limit);
}

Result<std::string> read_console_log(const app::App& app, std::string_view id)
{
    auto folder = TRY(build_folder(app, id));
    // Either file may be absent and then reads as empty. The stdout text is added, after a
    // newline, only when it has non-space content.
    std::string out = read_text(folder / "console.log").value_or("");
    std::string stdout_text = read_text(folder / "console-stdout.log").value_or("");
    if (!is_blank(stdout_text)) {
        if (!out.empty())
            out += "\n";
        out += stdout_text;
    }
    // Combined output that is only white space counts as none.
    if (is_blank(out))
        return fail(message(core::texts::no_console_output));
    return cut_log(out, console_log_limit);
}

Result<void> open_build_log(const app::App& app, std::string_view id)
{
    return open_in_editor(TRY(build_folder(app, id)) / build_log_name, core::texts::no_build_log);
}

Result<void> open_console_log(const app::App& app, std::string_view id)
{
    return open_in_editor(TRY(build_folder(app, id)) / "console.log", core::texts::no_console_log);
}

Result<void> clear_log(const app::App& app, std::string_view id, std::string_view which)
{
    auto folder = TRY(build_folder(app, id));
    std::vector<std::string_view> files = which == "build"
        ? std::vector<std::string_view>{build_log_name}
        : std::vector<std::string_view>{"console.log", "console-stdout.log"};
    for (std::string_view name : files) {
        auto path = folder / name;
        std::error_code ec;
        // Missing files are skipped, so clearing logs that were never written succeeds.
        if (!stdfs::exists(path, ec))
            continue;
        // Emptied in place rather than replaced: a running app keeps writing
        // its console to the same file, and its new lines must still show.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return fail(std::strerror(errno));
        ::close(fd);
    }
    return {};
}

Result<std::optional<std::string>> project_thumbnail(const app::App& app, std::string_view id)
{
    auto folder = TRY(build_folder(app, id));
    // Any read failure means no thumbnail rather than an error; only a bad id or a store failure
    // fails.
    auto bytes = fs::read_file(folder / "thumbnail.png");
    if (!bytes)
        return std::optional<std::string>{};
    return std::optional<std::string>{base64::encode(*bytes)};
}

} // namespace project

namespace ios {

std::filesystem::path template_dir()
{
    // The bundled copy wins whenever it exists, even when running from a source checkout.
    auto bundled = resources::bundled("templates/ios-app");
    std::error_code ec;
    if (stdfs::exists(bundled, ec))
        return bundled;
    // Outside a laid-out build: the source tree this file was compiled from.
    return stdfs::path(__FILE__).parent_path().parent_path().parent_path() / "templates" / "ios-app";
}

Result<void> scaffold_into(const std::filesystem::path& dest)
{
    std::error_code ec;
    // Anything already at dest, including a plain file or a dangling link, counts as present and
    // is left as it is.
    if (stdfs::exists(stdfs::symlink_status(dest, ec)))
        return {};
    auto parent = dest.parent_path();
    stdfs::create_directories(parent, ec);
    if (ec)
        return fail(ec.message());
    // The temporary folder sits beside dest so that the final rename stays within one file system.
    // It is named `.{name}.tmp-` plus six characters that mkdtemp fills in.
    std::string pattern = (parent / ("." + dest.filename().string() + ".tmp-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return fail(std::strerror(errno));
    stdfs::path temp = pattern;
    // Every failure after mkdtemp goes through abandon, which removes the partial copy and ignores
    // any error while doing so.
    auto abandon = [&](std::string why) -> Result<void> {
        std::error_code ignored;
        stdfs::remove_all(temp, ignored);
        return fail(std::move(why));
    };
    auto source = template_dir();
    if (auto copied = workspace::copy_dir_recursive(source, temp); !copied)
        return abandon(copied.error());
    // mkdtemp made the folder private; give it the template's own bits.
    stdfs::permissions(temp, stdfs::status(source, ec).permissions(), ec);
    if (ec)
        return abandon(ec.message());
    // Renaming onto a folder that already exists and is not empty fails, for example when another
    // call scaffolded the same dest first; the temporary copy is then removed.
    if (::rename(temp.c_str(), dest.c_str()) != 0)
        return abandon(std::strerror(errno));
    return {};
}

namespace workspace {

Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst)
{
    std::error_code ec;
    // dst is created first, so an empty source still yields an empty folder.
    stdfs::create_directories(dst, ec);
    if (ec)
        return fail(ec.message());
    stdfs::directory_iterator it(src, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        auto target = dst / it->path().filename();
        // Follows links: a link to a folder is copied as a folder, a link
        // to a file as the file.
        auto status = stdfs::status(it->path(), ec);
        if (ec)
            return fail(ec.message());
        if (stdfs::is_directory(status)) {
            TRY(copy_dir_recursive(it->path(), target));
        } else if (!stdfs::copy_file(it->path(), target, stdfs::copy_options::overwrite_existing, ec)) {
            return fail(ec.message());
        }
    }
    // Errors from opening src or from advancing the iterator end up here.
    if (ec)
        return fail(ec.message());
    return {};
}

} // namespace workspace

} // namespace ios
