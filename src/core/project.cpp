#include "core/project.h"

#include "core/core_texts.h"
#include "core/scaffold.h"
#include "core/settings.h"
#include "platform/clocks.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/stored_json.h"
#include "platform/temp_dir.h"
#include "platform/text_util.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

constexpr const char* manifest_file = "project.json";
constexpr const char* default_prefix = "com.example";

std::string message(std::string_view text)
{
    return std::string(text);
}

// Empty once white space is trimmed from both ends.
bool is_blank(std::string_view s)
{
    return text_util::trim(s).empty();
}

constexpr std::string_view staging_prefix = ".tallox-staging-";

std::string os_error(int err)
{
    return std::strerror(err);
}

// A folder under the store's root in which a project is assembled, with a
// project folder's usual mode from the start.
Result<temp_dir::Folder> make_staging(const stdfs::path& root)
{
    return temp_dir::Folder::make(staging_prefix, root, temp_dir::Folder::usual_mode);
}

void remove_temporaries(const stdfs::path& folder)
{
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (fs::is_temporary_name(it->path().filename().string()))
            stdfs::remove_all(it->path(), ignored);
    }
}

// Every folder of a project where a file of ours is replaced through a
// temporary name: the project folder and the folders in it (post images, the
// distribution folder), and the whole workspace, as the code view writes
// anywhere in it. Links are not followed. Of `.git`, the build folder and
// `dist` only the top is swept (below it only tools write), and the build
// folder's screenshots.
void sweep_project(const stdfs::path& dir)
{
    const auto workspace = dir / "workspace";
    const auto build = workspace / project::build_folder_name;
    const stdfs::path tops[] = {workspace / ".git", build, dir / "dist", build / "screenshots"};
    // (folder, whether its folders are entered); a stack, however deep the tree.
    std::vector<std::pair<stdfs::path, bool>> left{{dir, true}, {build / "screenshots", false}};
    while (!left.empty()) {
        auto [folder, whole] = std::move(left.back());
        left.pop_back();
        remove_temporaries(folder);
        if (!whole)
            continue;
        std::error_code ec;
        for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ignored;
            if (it->is_symlink(ignored) || !it->is_directory(ignored))
                continue;
            const auto& child = it->path();
            if (child == build / "screenshots")
                continue; // swept on its own
            const bool top_only = std::find(std::begin(tops), std::end(tops), child) != std::end(tops);
            left.emplace_back(child, !top_only);
        }
    }
}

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

namespace {
Result<void> write_manifest(const std::filesystem::path& folder, const Project& p);
void sweep_alone(const app::App& app, const ProjectStore& st);
constexpr const char* instance_file = ".tallox-instance.lock";
} // namespace

json to_json(const Project& p)
{
    json out = json::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["bundle_id"] = p.bundle_id;
    out["created_at"] = p.created_at;
    return out;
}

json to_json(const Listing& listing)
{
    json out = json_list(listing.projects);
    for (const auto& u : listing.unreadable) {
        json entry = json::object();
        entry["id"] = u.id;
        entry["name"] = u.id;
        entry["error"] = u.error;
        out.push_back(std::move(entry));
    }
    return out;
}

namespace {

// The manifest's fields, strictly.
Result<Project> manifest_from(const json& parsed)
{
    if (!parsed.is_object())
        return fail("invalid type: expected a project manifest object");
    // The manifest words a wrong type its own way, the field first.
    using ProjectFields = json_io::Fields<"id", "name", "bundle_id", "created_at">;
    ProjectFields fields(parsed, "struct Project");
    Project p;
    for (auto [key, field] : {std::pair{ProjectFields::Key("id"), &Project::id},
                              {ProjectFields::Key("name"), &Project::name},
                              {ProjectFields::Key("bundle_id"), &Project::bundle_id}}) {
        const json* value = TRY(fields.required(key));
        if (!value->is_string())
            return fail("invalid type for `" + std::string(key.name()) + "`: expected a string");
        p.*field = value->get<std::string>();
    }
    const json* created = TRY(fields.required("created_at"));
    if (!created->is_number_unsigned())
        return fail("invalid type for `created_at`: expected a non-negative integer");
    p.created_at = created->get<uint64_t>();
    return p;
}

// The manifest in a project folder: none when there is none, a failure
// naming project.json when it is there and cannot be used.
Result<std::optional<Project>> read_manifest(const stdfs::path& dir)
{
    const auto file = dir / manifest_file;
    auto read = TRY(stored_json::read(file));
    if (!read)
        return std::optional<Project>();
    auto p = manifest_from(*read);
    if (!p)
        return fail(stored_json::unreadable(file, p.error()));
    return std::optional<Project>(std::move(*p));
}

} // namespace

Result<Project> from_json_text(const std::string& text)
{
    auto read = json_io::parse(text);
    if (!read)
        return fail(read.error());
    return manifest_from(*read);
}

Result<void> check_id(std::string_view id)
{
    // Longer than a folder name may be, it can name no project.
    bool plain = !id.empty() && id.size() <= NAME_MAX && std::all_of(id.begin(), id.end(), [](char c) {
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
        if (c < 0x80 && std::isalnum(c)) {
            out.push_back(static_cast<char>(std::tolower(c)));
        } else if (!out.empty() && out.back() != '-') {
            out.push_back('-');
        }
    }
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    // Nothing is ever appended as a leading hyphen, so only the end needs
    // trimming.
    return out.empty() ? "app" : out;
}

Result<std::filesystem::path> ProjectStore::project_dir(std::string_view id) const
{
    TRY(check_id(id));
    return root / id;
}

Result<std::filesystem::path> ProjectStore::workspace_path(std::string_view id) const
{
    auto dir = TRY(project_dir(id));
    return dir / "workspace";
}

Result<Project> ProjectStore::load(std::string_view id) const
{
    auto dir = TRY(project_dir(id));
    auto p = TRY(read_manifest(dir));
    if (!p)
        return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    return std::move(*p);
}

Result<std::vector<Project>> ProjectStore::list() const
{
    auto listed = TRY(listing());
    return std::move(listed.projects);
}

Result<Listing> ProjectStore::listing() const
{
    std::error_code ec;
    if (!stdfs::is_directory(root, ec))
        return Listing{};
    Listing out;
    stdfs::directory_iterator it(root, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        // Staging folders hold a manifest too, but no project yet.
        auto name = it->path().filename().string();
        std::error_code ignored;
        if (!check_id(name) || !it->is_directory(ignored))
            continue;
        auto p = read_manifest(it->path());
        if (!p)
            out.unreadable.push_back({std::move(name), std::move(p.error())});
        else if (*p)
            out.projects.push_back(std::move(**p));
    }
    if (ec)
        return fail(ec.message());
    std::stable_sort(out.projects.begin(), out.projects.end(),
                     [](const Project& a, const Project& b) { return a.created_at > b.created_at; });
    return out;
}

Result<void> ProjectStore::restore(const Project& p) const
{
    bool made = TRY(restore_whole(p, [](const std::filesystem::path&) -> Result<void> { return {}; }));
    if (made)
        return {};
    // There already, or made meanwhile by someone else: complete what is there.
    auto dir = TRY(project_dir(p.id));
    TRY(scaffold::copy_template(dir / "workspace"));
    return write_manifest(dir, p);
}

Result<bool> ProjectStore::restore_whole(const Project& p,
                                         const std::function<Result<void>(const std::filesystem::path&)>& fill) const
{
    auto dir = TRY(project_dir(p.id));
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(dir, ec)))
        return false;
    stdfs::create_directories(root, ec);
    if (ec)
        return fail(ec.message());
    auto staging = TRY(make_staging(root));
    TRY(scaffold::copy_template(staging.path() / "workspace"));
    TRY(write_manifest(staging.path(), p));
    TRY(fill(staging.path()));
    return staging.publish(dir);
}

Result<ProjectStore> store(const app::App& app)
{
    auto root = TRY(settings::data_file(app, "projects"));
    return ProjectStore{root};
}

namespace {

// Replaces {folder}/project.json; the folder must exist.
Result<void> write_manifest(const std::filesystem::path& folder, const Project& p)
{
    return fs::write_json(folder / manifest_file, to_json(p), fs::JsonStyle::Pretty);
}

} // namespace

Result<Listing> list_projects(const app::App& app)
{
    auto st = TRY(store(app));
    return st.listing();
}

Result<Project> create_project(const app::App& app, const std::string& name)
{
    // A prefix the user set is never replaced by the default because the
    // settings could not be read.
    auto s = TRY(settings::read(app));
    std::string prefix = s.bundle_prefix;
    if (is_blank(prefix))
        prefix = default_prefix;
    auto st = TRY(store(app));
    const auto now = clocks::wall_now();
    uint64_t millis = unix_millis(now);
    std::string slug = slugify(name);
    // The id names the project's folder: a name whose id could not be one is
    // refused before anything is made.
    if (slug.size() + 1 + std::to_string(millis).size() > NAME_MAX)
        return fail(std::string(core::texts::project_name_too_long));
    Project p{"", name, prefix + "." + slug, unix_seconds(now)};

    std::error_code ec;
    stdfs::create_directories(st.root, ec);
    if (ec)
        return fail(ec.message());
    auto staging = TRY(make_staging(st.root));
    TRY(scaffold::copy_template(staging.path() / "workspace"));
    // Two projects of one name made within the same millisecond would want
    // one folder; the second takes the next free millisecond instead.
    for (;; ++millis) {
        p.id = slug + "-" + std::to_string(millis);
        TRY(write_manifest(staging.path(), p));
        bool moved = TRY(staging.publish(st.root / p.id));
        if (moved)
            return p;
    }
}

Result<Project> rename_project(const app::App& app, std::string_view id, const std::string& name)
{
    auto st = TRY(store(app));
    Project p = TRY(st.load(id));
    p.name = name;
    auto dir = TRY(st.project_dir(id));
    TRY(write_manifest(dir, p));
    return p;
}

namespace {

// The marks' folder, in the store's root (a name no project can have).
constexpr std::string_view marks_folder = ".tallox-deletions";
// A mark is named "{id}.{kind}": one "here" per id, and a name of its own
// for each cloud deletion running or ended.
constexpr std::string_view here_kind = "here";
constexpr std::string_view running_kind = "cloud-";
constexpr std::string_view ended_kind = "ended-";

// In the data folder: byte locks shared by syncs and cloud deletions.
constexpr const char* sync_lock_file = ".tallox-sync.lock";
constexpr off_t turn_byte = 0;  // held by the running sync for its whole turn
constexpr off_t marks_byte = 1; // held while ended marks are made or cleared
constexpr off_t first_slot = 2; // from here: the projects a sync holds
// Bytes held only around a few file operations; past this something is
// badly wrong, and the marks err on the side of the deletion.
constexpr auto marks_wait = std::chrono::seconds(10);

Result<stdfs::path> marks_dir(const app::App& app)
{
    auto st = TRY(store(app));
    return st.root / marks_folder;
}

// Every marked id. No folder: none.
Result<std::set<std::string, std::less<>>> marked_ids(const stdfs::path& dir)
{
    std::set<std::string, std::less<>> out;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory)
        return out;
    for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Our own temporaries and locks start with a dot; no id does.
        if (auto dot = name.find('.'); dot != std::string::npos && dot > 0)
            out.insert(name.substr(0, dot));
    }
    if (ec)
        return fail(ec.message());
    return out;
}

// Makes the mark "{id}.{kind}"; a kind ending in '-' gets six characters
// that make its name its own. Answers its path and whether it was made now
// (a "here" mark may be there already).
Result<std::pair<stdfs::path, bool>> make_mark(const stdfs::path& dir, std::string_view id, std::string_view kind)
{
    const bool own = kind.ends_with('-');
    // The folder goes with its last mark, possibly between making it and
    // making the mark in it: then both are made again.
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        stdfs::create_directories(dir, ec);
        if (ec)
            return fail(ec.message());
        std::string path = (dir / (std::string(id) + "." + std::string(kind))).string();
        int made = -1;
        if (own) {
            path += "XXXXXX";
            made = ::mkostemp(path.data(), O_CLOEXEC);
        } else {
            made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        }
        if (made >= 0) {
            ::close(made);
            return std::pair{stdfs::path(path), true};
        }
        const int err = errno;
        if (!own && err == EEXIST)
            return std::pair{stdfs::path(path), false};
        if (err != ENOENT || attempt == 8)
            return fail(os_error(err));
    }
}

// Removes a mark, and the folder once no other mark is left in it.
void drop_mark(const stdfs::path& mark)
{
    ::unlink(mark.c_str());
    ::rmdir(mark.parent_path().c_str());
}

// Removes every mark `which` picks.
void drop_marks(const stdfs::path& dir, const std::function<bool(std::string_view name)>& which)
{
    std::vector<stdfs::path> picked;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto name = it->path().filename().string(); !name.starts_with('.') && which(name))
            picked.push_back(it->path());
    for (const auto& mark : picked)
        drop_mark(mark);
}

bool is_ended_mark(std::string_view name)
{
    auto dot = name.find('.');
    return dot != std::string_view::npos && name.substr(dot + 1).starts_with(ended_kind);
}

} // namespace

bool deletion_pending(const app::App& app, std::string_view id)
{
    // Without a data folder nothing can be marked.
    auto dir = marks_dir(app);
    if (!dir)
        return false;
    auto marked = marked_ids(*dir);
    return marked && marked->contains(id);
}

bool Sending::marked(std::string_view id) const
{
    return m_marked.contains(id);
}

Result<std::optional<SyncTurn>> SyncTurn::take(const app::App& app, clocks::TimePoint deadline)
{
    auto lock_file = TRY(settings::data_file(app, sync_lock_file));
    auto marks = TRY(marks_dir(app));
    std::error_code ec;
    stdfs::create_directories(app.data_dir, ec);
    if (ec)
        return fail(ec.message());
    auto locks = TRY(file_lock::ByteLocks::open(lock_file));
    bool taken = TRY(locks.lock(turn_byte, deadline));
    if (!taken)
        return std::optional<SyncTurn>();
    return std::optional<SyncTurn>(SyncTurn(std::move(locks), std::move(lock_file), std::move(marks)));
}

SyncTurn::SyncTurn(SyncTurn&& other)
    : m_locks(std::exchange(other.m_locks, std::nullopt)),
      m_lock_file(std::move(other.m_lock_file)),
      m_marks(std::move(other.m_marks))
{
}

SyncTurn::~SyncTurn()
{
    if (!m_locks)
        return;
    // Deletions that ended during this turn kept their marks for it; no sync
    // that read the cloud before them runs any more. Closing the lock file
    // then lets go of the marks byte and the turn at once.
    auto held = m_locks->lock(marks_byte, clocks::now() + marks_wait);
    if (held && *held)
        drop_marks(m_marks, is_ended_mark);
}

Result<Sending> SyncTurn::sending(const std::vector<std::string>& ids) const
{
    auto locks = TRY(file_lock::ByteLocks::open(m_lock_file));
    const auto deadline = clocks::now() + marks_wait;
    for (const auto& id : ids) {
        bool taken = TRY(locks.lock(file_lock::ByteLocks::byte_for(id, first_slot), deadline));
        if (!taken)
            return fail(os_error(EWOULDBLOCK));
    }
    Sending held(std::move(locks));
    // Read once every byte is held: a deletion marked after this waits for
    // the hold to go before it removes anything.
    auto marked = TRY(marked_ids(m_marks));
    for (const auto& id : ids)
        if (marked.contains(id))
            held.m_marked.insert(id);
    return held;
}

Result<CloudDeletion> CloudDeletion::start(const app::App& app, std::string id)
{
    TRY(check_id(id));
    CloudDeletion deletion;
    deletion.m_id = std::move(id);
    auto dir = marks_dir(app);
    auto lock_file = settings::data_file(app, sync_lock_file);
    if (!dir || !lock_file)
        return deletion;
    auto made = TRY(make_mark(*dir, deletion.m_id, running_kind));
    deletion.m_mark = std::move(made.first);
    deletion.m_lock_file = std::move(*lock_file);
    return deletion;
}

CloudDeletion::CloudDeletion(CloudDeletion&& other) noexcept
    : m_id(std::move(other.m_id)),
      m_mark(std::exchange(other.m_mark, {})),
      m_lock_file(std::move(other.m_lock_file))
{
}

Result<bool> CloudDeletion::being_sent() const
{
    if (m_mark.empty())
        return false;
    auto locks = TRY(file_lock::ByteLocks::open(m_lock_file));
    return locks.held_elsewhere(file_lock::ByteLocks::byte_for(m_id, first_slot));
}

Result<bool> CloudDeletion::sent_by(clocks::TimePoint deadline) const
{
    if (m_mark.empty())
        return true;
    auto locks = TRY(file_lock::ByteLocks::open(m_lock_file));
    return locks.wait_free(file_lock::ByteLocks::byte_for(m_id, first_slot), deadline);
}

CloudDeletion::~CloudDeletion()
{
    if (m_mark.empty())
        return;
    const auto dir = m_mark.parent_path();
    // A sync that runs now read the cloud before this deletion: the mark
    // stays, as an ended one, until that sync's turn ends. Decided under the
    // marks byte, which a turn holds as it clears ended marks, so none is
    // made after the turn it was meant for has cleared them. When that
    // cannot be told, the mark stays as if a sync ran.
    bool sync_runs = true;
    auto locks = file_lock::ByteLocks::open(m_lock_file);
    if (locks) {
        auto held = locks->lock(marks_byte, clocks::now() + marks_wait);
        if (held && *held) {
            auto running = locks->held_elsewhere(turn_byte);
            sync_runs = !running || *running;
        }
    }
    if (sync_runs)
        (void)make_mark(dir, m_id, ended_kind);
    drop_mark(dir / (m_id + "." + std::string(here_kind)));
    drop_mark(m_mark);
}

Result<void> delete_project(const app::App& app, std::string_view id)
{
    auto st = TRY(store(app));
    auto dir = TRY(st.project_dir(id));
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(dir, ec)))
        return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    // One rename takes the whole project out of the store first, so a failure
    // leaves it whole; what is moved aside is then removed. Should that stop
    // short (a mount inside, an entry we may not delete), the project is gone
    // all the same, the answer says what stayed, and later starts retry.
    auto aside = TRY(temp_dir::Folder::make(staging_prefix, st.root));
    // Marked before it leaves the store: a sync, of any process, that no
    // longer finds it here already knows it was deleted, not missing.
    auto mark = TRY(make_mark(st.root / marks_folder, id, here_kind));
    if (::rename(dir.c_str(), (aside / "project").c_str()) != 0) {
        const int err = errno;
        // Still here: a mark made for it now goes again.
        if (mark.second && stdfs::exists(stdfs::symlink_status(dir, ec)))
            drop_mark(mark.first);
        return fail(os_error(err));
    }
    const auto left = aside.keep();
    stdfs::remove_all(left, ec);
    if (ec)
        return fail(std::string(core::texts::cant_remove_deleted) + ec.message()
                    + std::string(core::texts::cant_remove_deleted_end));
    return {};
}

void sweep_leftovers(const app::App& app, const std::function<void()>& also)
{
    auto st = store(app);
    if (!st)
        return;
    // Every process on this data folder shares its instance file for its whole
    // life. A temporary file may be another live process's write in progress,
    // so the sweep runs only while no other process shares the folder; the
    // next start that finds itself alone sweeps instead.
    static std::mutex shares_mutex;
    static std::map<std::string, std::unique_ptr<file_lock::InstanceShare>> shares; // guarded by shares_mutex
    std::lock_guard lock(shares_mutex);
    auto& share = shares[app.data_dir.string()];
    if (!share) {
        std::error_code ec;
        stdfs::create_directories(app.data_dir, ec);
        share = std::make_unique<file_lock::InstanceShare>(app.data_dir / instance_file);
    }
    share->when_alone([&] {
        sweep_alone(app, *st);
        if (also)
            also();
    });
}

namespace {

void sweep_alone(const app::App& app, const ProjectStore& st_ref)
{
    const ProjectStore* st = &st_ref;
    remove_temporaries(app.data_dir);
    remove_temporaries(st->root);
    std::error_code ec;
    for (stdfs::directory_iterator it(st->root, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        std::error_code ignored;
        if (name.starts_with(staging_prefix)) {
            stdfs::remove_all(it->path(), ignored);
            continue;
        }
        if (!check_id(name) || !it->is_directory(ignored) || it->is_symlink(ignored))
            continue;
        sweep_project(it->path());
    }
    // Marks whose processes are gone: a deletion here that no cloud deletion
    // followed may now come back by a sync, as after any restart.
    drop_marks(st->root / marks_folder, [](std::string_view) { return true; });
}

} // namespace

} // namespace project
