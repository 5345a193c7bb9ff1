#include "core/cancel.h"

#include "core/project_store.h"
#include "platform/process.h"

#include <climits>
#include <map>
#include <mutex>
#include <set>

namespace cancel {

namespace {

// std::less<> lets both maps be searched by string_view.
struct Running {
    std::mutex mutex;
    std::map<std::string, std::set<uint32_t>, std::less<>> pids; // guarded by mutex
};

struct Cancelled {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids; // guarded by mutex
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

void register_pid(std::string_view project_id, uint32_t pid)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    auto it = t.pids.find(project_id);
    if (it == t.pids.end())
        it = t.pids.emplace(std::string(project_id), std::set<uint32_t>{}).first;
    it->second.insert(pid);
}

void unregister_pid(std::string_view project_id, uint32_t pid)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.pids.find(project_id); it != t.pids.end())
        it->second.erase(pid);
}

std::vector<uint32_t> running(std::string_view project_id)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    auto it = t.pids.find(project_id);
    if (it == t.pids.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

void stop_build(std::string_view project_id)
{
    {
        auto& t = cancelled_table();
        std::lock_guard lock(t.mutex);
        t.ids.emplace(project_id);
    }
    // A copy, so no lock is held while killing; the entries stay until
    // their runners see the children exit.
    std::vector<uint32_t> pids = running(project_id);
    for (uint32_t pid : pids)
        if (pid <= static_cast<uint32_t>(INT_MAX))
            process::kill_group(static_cast<pid_t>(pid));
}

Result<json> stop_build_command(const std::string& project_id)
{
    TRY(project::check_id(project_id));
    stop_build(project_id);
    return json(nullptr);
}

} // namespace cancel
