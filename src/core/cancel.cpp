#include "core/cancel.h"

#include "core/project.h"
#include "platform/process.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace cancel {

namespace {

// One registered child: its run token, and how many Stops found it.
struct Child {
    std::string token;
    uint64_t stops = 0;
};

// std::less<> lets both maps be searched by string_view.
// Per project: each registered child by its pid.
struct Running {
    std::mutex mutex;
    std::condition_variable unregistered;                               // signalled, under mutex, as a child leaves
    std::map<std::string, std::map<uint32_t, Child>, std::less<>> runs; // guarded by mutex
};

// How long the command waits for the runners of what it killed to see their
// children end: their streams close at once, or within the runner's reader
// wait when something the run left holds them.
constexpr auto stop_answer_wait = std::chrono::seconds(2);

struct Cancelled {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;             // guarded by mutex
    std::map<std::string, uint64_t, std::less<>> stops; // guarded by mutex
};

Running& running_table()
{
    static Running table;
    return table;
}

Cancelled& cancelled_table()
{
    static Cancelled table;
    return table;
}

} // namespace

void begin(std::string_view project_id)
{
    auto& t = cancelled_table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.ids.find(project_id); it != t.ids.end())
        t.ids.erase(it);
}

bool is_cancelled(std::string_view project_id)
{
    auto& t = cancelled_table();
    std::lock_guard lock(t.mutex);
    return t.ids.contains(project_id);
}

uint64_t stop_count(std::string_view project_id)
{
    auto& t = cancelled_table();
    std::lock_guard lock(t.mutex);
    auto it = t.stops.find(project_id);
    return it == t.stops.end() ? 0 : it->second;
}

void register_pid(std::string_view project_id, uint32_t pid, std::string run_token)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    auto it = t.runs.find(project_id);
    if (it == t.runs.end())
        it = t.runs.emplace(std::string(project_id), std::map<uint32_t, Child>{}).first;
    it->second.insert_or_assign(pid, Child{std::move(run_token)});
}

uint64_t unregister_pid(std::string_view project_id, uint32_t pid, uint64_t stops_ended)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.runs.find(project_id); it != t.runs.end()) {
        if (auto child = it->second.find(pid); child != it->second.end()) {
            if (child->second.stops != stops_ended)
                return child->second.stops;
            it->second.erase(child);
        }
    }
    t.unregistered.notify_all();
    return stops_ended;
}

std::vector<uint32_t> running(std::string_view project_id)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    std::vector<uint32_t> pids;
    if (auto it = t.runs.find(project_id); it != t.runs.end())
        for (const auto& [pid, child] : it->second)
            pids.push_back(pid);
    return pids;
}

namespace {

void mark_stopped(std::string_view project_id)
{
    auto& t = cancelled_table();
    std::lock_guard lock(t.mutex);
    t.ids.emplace(project_id);
    if (auto it = t.stops.find(project_id); it != t.stops.end())
        ++it->second;
    else
        t.stops.emplace(std::string(project_id), 1);
}

pid_t group_of(uint32_t pid)
{
    return pid <= static_cast<uint32_t>(INT_MAX) ? static_cast<pid_t>(pid) : 0;
}

// The project's registered children as a Stop finds them, each counted as
// found before anything is killed: its runner, seeing it die, then knows a
// Stop asked for the whole run. A copy, so no lock is held while killing;
// the entries stay until their runners see the children exit.
std::map<uint32_t, std::string> found_by_stop(std::string_view project_id)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    std::map<uint32_t, std::string> found;
    if (auto it = t.runs.find(project_id); it != t.runs.end())
        for (auto& [pid, child] : it->second) {
            ++child.stops;
            found.emplace(pid, child.token);
        }
    return found;
}

// Ends each registered child's run whole; answers their pids.
std::vector<uint32_t> end_runs(std::string_view project_id)
{
    std::vector<uint32_t> ended;
    for (const auto& [pid, token] : found_by_stop(project_id)) {
        process::end_run(group_of(pid), token);
        ended.push_back(pid);
    }
    return ended;
}

} // namespace

void stop_groups(std::string_view project_id)
{
    if (!project::check_id(project_id))
        return;
    mark_stopped(project_id);
    for (const auto& [pid, token] : found_by_stop(project_id))
        process::kill_group(group_of(pid));
}

void stop_build(std::string_view project_id)
{
    mark_stopped(project_id);
    (void)end_runs(project_id);
}

Result<json> stop_build_command(const std::string& project_id)
{
    TRY(project::check_id(project_id));
    const std::vector<uint32_t> ended = end_runs(project_id);
    // Answers once the runners have seen their children end, so the run is
    // over when the page hears Stop answer, not some time later. A runner
    // that left before this look had ended its run whole first.
    auto& t = running_table();
    std::unique_lock lock(t.mutex);
    t.unregistered.wait_for(lock, stop_answer_wait, [&] {
        auto it = t.runs.find(project_id);
        if (it == t.runs.end())
            return true;
        for (uint32_t pid : ended)
            if (it->second.contains(pid))
                return false;
        return true;
    });
    return json(nullptr);
}

} // namespace cancel
