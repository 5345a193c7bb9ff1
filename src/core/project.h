#pragma once

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// Deletions the cloud has not answered yet, kept in this process's memory
// only. delete_project marks its id until a cloud deletion of that id has
// answered; a cloud deletion marks its id while it runs. A sync neither
// restores nor pushes a marked project, so a deletion made while it runs is
// not undone by it. Any thread may call these.
bool deletion_pending(std::string_view id);
// Marks the id for its life; when it ends, the id's mark from delete_project
// goes too, whatever the cloud answered (a later sync may then bring back
// what the cloud kept).
class CloudDeletion {
public:
    explicit CloudDeletion(std::string id);
    ~CloudDeletion();
    CloudDeletion(const CloudDeletion&) = delete;
    CloudDeletion& operator=(const CloudDeletion&) = delete;

private:
    std::string m_id;
};

// The workspace folder for everything a build writes.
inline constexpr std::string_view build_folder_name = ".tallox-build";

// Start-up: removes what a killed process left in the store: temporary files
// and folders of our own naming, the staging folders of projects that never
// finished assembling and what a delete moved aside. Each process shares the
// data folder's instance file for its whole life from here on, and the sweep
// runs only when no other live process shares it, so a write another
// instance has in progress is never swept; `also` (the shell's own sweeps)
// runs under the same rule. Call it before any command runs.
void sweep_leftovers(const app::App& app, const std::function<void()>& also = {});

} // namespace project
