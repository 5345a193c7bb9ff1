#include "core/cancel.h"

#include "core/project.h"
#include "platform/process.h"
#include "platform/process_tree.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace cancel {

namespace {

using Clock = std::chrono::steady_clock;

// One registered child: its run token, and what Stops did to its run.
struct Child {
    std::string token;
    // How many Stops found it as their requests arrived: only these end it,
    // however late their own threads come.
    uint64_t stops = 0;
    // Stops ending its run right now: it stays registered, and so unreaped
    // (its runner reaps it only once it left), while they look through its
    // processes by their parentage.
    unsigned ending = 0;
    // Pidfds of what they killed: its runner waits for these to end before
    // it leaves, so the run is over when its command and Stop answer.
    std::vector<fd::Fd> killed;
};

// std::less<> lets both maps be searched by string_view.
// Per project: each registered child by its pid.
struct Running {
    std::mutex mutex;
    std::condition_variable changed; // signalled, under mutex, as a child leaves or a Stop is done with it
    std::map<std::string, std::map<uint32_t, Child>, std::less<>> runs; // guarded by mutex
};

// How long the command waits for the runners of what it ended to see their
// children end and what the run started end with them.
constexpr auto stop_answer_wait = std::chrono::seconds(10);
// How long ending one run may take: a killed process still needs the CPU to
// finish exiting, which on a loaded machine can take more than a moment.
// The bound only guards against one stuck in the kernel.
constexpr auto run_end_wait = std::chrono::seconds(10);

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
    Child child;
    child.token = std::move(run_token);
    it->second.insert_or_assign(pid, std::move(child));
}

uint64_t unregister_pid(std::string_view project_id, uint32_t pid, uint64_t stops_ended)
{
    auto& t = running_table();
    const auto deadline = Clock::now() + run_end_wait;
    std::unique_lock lock(t.mutex);
    for (;;) {
        auto it = t.runs.find(project_id);
        auto child = it == t.runs.end() ? std::map<uint32_t, Child>::iterator{} : it->second.find(pid);
        if (it == t.runs.end() || child == it->second.end())
            break;
        // A Stop looking through the run needs its first process unreaped.
        if (child->second.ending > 0 && t.changed.wait_until(lock, deadline) != std::cv_status::timeout)
            continue;
        if (child->second.stops != stops_ended)
            return child->second.stops;
        if (!child->second.killed.empty()) {
            {
                std::vector<fd::Fd> killed = std::move(child->second.killed);
                child->second.killed.clear();
                lock.unlock();
                process::wait_ended(killed, deadline);
            }
            // Closed first: a pass leaves alone what a pidfd here refers to.
            process::reap_orphans();
            lock.lock();
            continue;
        }
        it->second.erase(child);
        break;
    }
    t.changed.notify_all();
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

// Which registered children a Stop acts on.
enum class Which {
    Registered,    // all of them: its request arrives now
    FoundOnArrival // only those a Stop found as its request arrived
};

// The project's children a Stop acts on, each held registered while it ends
// them, and counted as found for a Stop arriving: its runner, seeing it
// die, then knows a Stop asked for the whole run. A copy, so no lock is
// held while killing.
std::map<uint32_t, std::string> hold_for_stop(std::string_view project_id, Which which)
{
    auto& t = running_table();
    std::lock_guard lock(t.mutex);
    std::map<uint32_t, std::string> held;
    if (auto it = t.runs.find(project_id); it != t.runs.end())
        for (auto& [pid, child] : it->second) {
            if (which == Which::Registered)
                ++child.stops;
            else if (child.stops == 0)
                continue; // registered after every Stop that arrived
            ++child.ending;
            held.emplace(pid, child.token);
        }
    return held;
}

// Hands what a Stop killed of a child's run to its runner and lets the
// runner go on.
void release(std::string_view project_id, uint32_t pid, std::vector<fd::Fd> killed)
{
    auto& t = running_table();
    {
        std::lock_guard lock(t.mutex);
        if (auto it = t.runs.find(project_id); it != t.runs.end())
            if (auto child = it->second.find(pid); child != it->second.end()) {
                for (auto& pidfd : killed)
                    child->second.killed.push_back(std::move(pidfd));
                --child->second.ending;
            }
    }
    t.changed.notify_all();
}

std::string marker_of(const std::string& token)
{
    return token.empty() ? std::string() : std::string(process::run_marker) + "=" + token;
}

// How far a Stop goes before it lets a run's runner go on.
enum class Reach {
    Tree, // the run by parentage, without waiting: as the request arrives
    Whole // then every process marked with its token too, each waited for
};

// Ends the held children's runs; answers their pids.
std::vector<uint32_t> end_held(std::string_view project_id, const std::map<uint32_t, std::string>& held, Reach reach)
{
    std::vector<uint32_t> ended;
    for (const auto& [pid, token] : held) {
        const pid_t group = group_of(pid);
        std::vector<fd::Fd> killed = process::kill_run_tree(group, group, marker_of(token), process::Orphans::Look);
        if (reach == Reach::Whole) {
            process::kill_marked(token, group);
            process::wait_ended(killed, Clock::now() + run_end_wait);
        }
        release(project_id, pid, std::move(killed));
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
    (void)end_held(project_id, hold_for_stop(project_id, Which::Registered), Reach::Tree);
}

void stop_build(std::string_view project_id)
{
    mark_stopped(project_id);
    (void)end_held(project_id, hold_for_stop(project_id, Which::Registered), Reach::Whole);
}

Result<json> stop_build_command(const std::string& project_id)
{
    TRY(project::check_id(project_id));
    // Only the runs current when a Stop arrived: one registered since (the
    // page's next Build, sent as this Stop's build answered) is left alone.
    const std::vector<uint32_t> ended =
        end_held(project_id, hold_for_stop(project_id, Which::FoundOnArrival), Reach::Whole);
    // Answers once the runners have seen their children end, so the run is
    // over when the page hears Stop answer, not some time later. A runner
    // that left before this look had ended its run whole first.
    auto& t = running_table();
    std::unique_lock lock(t.mutex);
    t.changed.wait_for(lock, stop_answer_wait, [&] {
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
