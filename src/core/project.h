#pragma once

#include "core/app.h"
#include "platform/clocks.h"
#include "platform/file_lock.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Projects: one folder per project id under {data}/projects, holding the
// manifest `project.json` and the Xcode `workspace`. A new project is
// assembled in a staging folder and appears by one rename, so a project
// folder always has its manifest. Nothing is cached; every call works on the
// disk, so any thread may call any function.
namespace project {

struct Project {
    std::string id;
    std::string name;
    std::string bundle_id;
    uint64_t created_at = 0; // Unix seconds
};

// The four keys in field order.
json to_json(const Project& p);
// Strict: all four keys, any order, `created_at` a non-negative integer.
Result<Project> from_json_text(const std::string& text);

// Refuses, with one fixed message, any id that is not a plain folder name of
// a-z, 0-9 and '-'. Every function here taking an id checks it before it
// touches the disk; other modules building paths from an id call it too.
Result<void> check_id(std::string_view id);

// Lower-case ASCII letters and digits; every other character separates.
std::string slugify(std::string_view name);

// A project folder whose manifest is there but cannot be used: it cannot be
// opened, and is listed so that it never vanishes without a word.
struct Unreadable {
    std::string id;    // the folder's name
    std::string error; // "Couldn't read project.json: {why}…"
};

// What the store holds: the projects, newest first, and the folders whose
// manifest cannot be read, in folder-listing order.
struct Listing {
    std::vector<Project> projects;
    std::vector<Unreadable> unreadable;
};

// The page's list: each project as its four keys, then each unreadable
// folder as {"id", "name" (the folder's name), "error"}, which no project
// record has.
json to_json(const Listing& listing);

struct ProjectStore {
    std::filesystem::path root;

    // Every readable manifest, newest first; unreadable ones are left out.
    Result<std::vector<Project>> list() const;
    // The same, with the folders whose manifest cannot be read.
    Result<Listing> listing() const;
    // A manifest that is there and cannot be read is a failure naming
    // project.json; a missing one the system's "No such file or directory".
    Result<Project> load(std::string_view id) const;
    // Recreates a project under its given id: folder, workspace (kept when it
    // exists) and manifest. A project that is not there yet appears whole.
    Result<void> restore(const Project& p) const;
    // Recreates a project that is not here yet, and only then: workspace from
    // the template and manifest are assembled in a staging folder, `fill` adds
    // the rest there, and the project appears by one rename only when all of
    // it succeeded. False, with nothing changed, when anything is at the
    // project's name already (before, or made meanwhile). `fill`'s failure is
    // answered as it is, with nothing left behind.
    Result<bool> restore_whole(const Project& p,
                               const std::function<Result<void>(const std::filesystem::path&)>& fill) const;
    Result<std::filesystem::path> project_dir(std::string_view id) const;
    Result<std::filesystem::path> workspace_path(std::string_view id) const;
};

// The store under the application data folder; the folder is not created here.
Result<ProjectStore> store(const app::App& app);

// The page's project commands.
Result<Listing> list_projects(const app::App& app);
// The id and `created_at` come from clocks::wall_now().
Result<Project> create_project(const app::App& app, const std::string& name);
Result<Project> rename_project(const app::App& app, std::string_view id, const std::string& name);
// All or nothing: the project leaves the store by one rename, then what was
// moved aside is removed; a failure before that leaves it whole. What cannot
// be removed stays aside for start-up to retry, and the failure says so
// without naming where.
Result<void> delete_project(const app::App& app, std::string_view id);

// Deletions the cloud has not answered yet, and the syncs they must hold
// off. The marks are files in a folder of the store's own, so every process
// on the data folder sees them: delete_project marks its id until a cloud
// deletion of that id has ended; a cloud deletion marks its id while it
// runs, and when it ends while a sync runs, until that sync ends (the sync
// read the cloud before the deletion). A sync neither restores nor pushes a
// marked project, so a deletion made while it runs, by any process, is not
// undone by it. A process that dies leaves its marks: they hold until a
// cloud deletion of the id ends, or until a start that finds no other
// process on the data folder sweeps them, after which a project deleted
// here alone may come back by a later sync. Any thread may call these.
//
// Whether the id is marked. Marks that cannot be read count as none here:
// a sync's hold (SyncTurn::sending) then fails saying why.
bool deletion_pending(const app::App& app, std::string_view id);

// A sync's hold on projects whose rows it sends, or which it puts in place:
// a cloud deletion of one of them that begins meanwhile waits until the hold
// goes, and any deletion marked before it began is known to it.
class Sending {
public:
    // Marked for deletion when the hold began: its rows are not to be sent,
    // nor the project put in place.
    bool marked(std::string_view id) const;

private:
    friend class SyncTurn;
    explicit Sending(file_lock::ByteLocks locks)
        : m_locks(std::move(locks))
    {
    }
    file_lock::ByteLocks m_locks;
    std::set<std::string, std::less<>> m_marked;
};

// One sync at a time per data folder, whichever process runs it: a lock of
// a file in the data folder, which goes with its process. While a turn
// lasts, a cloud deletion that ends keeps its mark; the turn clears those
// marks when it ends, then lets the next sync in.
class SyncTurn {
public:
    // Waits for the running sync to end, at most until `deadline`; none when
    // it still ran then.
    static Result<std::optional<SyncTurn>> take(const app::App& app, clocks::TimePoint deadline);
    SyncTurn(SyncTurn&& other);
    SyncTurn& operator=(SyncTurn&&) = delete;
    ~SyncTurn();

    // Holds `ids` until the answer goes. One hold at a time.
    Result<Sending> sending(const std::vector<std::string>& ids) const;

private:
    SyncTurn(file_lock::ByteLocks locks, std::filesystem::path lock_file, std::filesystem::path marks)
        : m_locks(std::move(locks)),
          m_lock_file(std::move(lock_file)),
          m_marks(std::move(marks))
    {
    }
    std::optional<file_lock::ByteLocks> m_locks; // none once moved from
    std::filesystem::path m_lock_file;
    std::filesystem::path m_marks;
};

// A cloud deletion's mark, from start() until it goes; then the id's mark
// from delete_project goes too, whatever the cloud answered (a later sync
// may then bring back what the cloud kept).
class CloudDeletion {
public:
    // Marks the id: from here on no sync sends its rows or puts it in place.
    // Without a data folder there is nothing to mark and no sync to hold off.
    static Result<CloudDeletion> start(const app::App& app, std::string id);
    CloudDeletion(CloudDeletion&& other) noexcept;
    CloudDeletion& operator=(CloudDeletion&&) = delete;
    ~CloudDeletion();

    // Whether a sync holds the project right now (its rows in flight).
    Result<bool> being_sent() const;
    // Waits until no sync holds it, at most until `deadline`: false when one
    // still did then.
    Result<bool> sent_by(clocks::TimePoint deadline) const;

private:
    CloudDeletion() = default;
    std::string m_id;
    std::filesystem::path m_mark; // empty: nothing marked
    std::filesystem::path m_lock_file;
};

// The workspace folder for everything a build writes.
inline constexpr std::string_view build_folder_name = ".tallox-build";

// Start-up: removes what a killed process left in the store: temporary files
// and folders of our own naming, the staging folders of projects that never
// finished assembling, what a delete moved aside, and the deletion marks of
// processes that are gone (see deletion_pending). Each process shares the
// data folder's instance file for its whole life from here on, and the sweep
// runs only when no other live process shares it, so a write another
// instance has in progress is never swept; `also` (the shell's own sweeps)
// runs under the same rule. Call it before any command runs.
void sweep_leftovers(const app::App& app, const std::function<void()>& also = {});

} // namespace project
