// Measures Stop against a plain killpg of the same processes, with many
// unrelated processes on the machine, interleaved round by round:
//
//   killpg     kill(-pgid, SIGKILL) of the streamed step's group
//   stop       cancel::stop_build: the group, then the run's marked
//              descendants, found by walking this process's own children
//   scan       the group, then the marked processes found by reading every
//              /proc/PID/environ and /proc/PID/stat on the machine, as Stop
//              did before it walked its own descendants
//
//   http       stop_build posted to a loopback server in this process, its
//              lane idle
//   http, queue full
//              the same while four clients keep `list_projects` of
//              STOP_PROJECTS (default 10,000) projects queued on the lane
//
// Each figure is the time from the kill (for http, from sending the request)
// to the runner returned, and to its group gone (every member reaped).
// `stop` and the http ways also say when Stop itself answered, and every way
// when the step's shell was seen ending (a thread waiting on its pidfd), so
// the kill's landing and the runner's noticing can be told apart.
//
//   stop_measure [UNRELATED [ROUNDS]]       default 1000 and 21

#include "core/cancel.h"
#include "core/proc.h"
#include "core/project.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "shell/all_commands.h"
#include "shell/event_hub.h"
#include "shell/headless_server.h"

#include <httplib.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string read_whole(const std::string& path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The step's marker entry, read from its environment.
std::string marker_of(pid_t pid)
{
    const std::string env = read_whole("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = std::string(process::run_marker) + "=";
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, prefix.size(), prefix) == 0)
            return env.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

// Stop as it was before: every process on the machine is looked at.
template <class Visit>
void each_process(Visit visit)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && end && *end == '\0')
            visit(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
}

bool carries(pid_t pid, const std::string& entry)
{
    const std::string env = read_whole("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; (at = env.find(entry, at)) != std::string::npos; ++at) {
        size_t end = at + entry.size();
        if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0'))
            return true;
    }
    return false;
}

void scan_reap_orphans()
{
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    each_process([&](pid_t pid) {
        const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        char state = '?';
        int ppid = 0, pgrp = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
            return;
        if (state == 'Z' && ppid == self && pgrp != own_group)
            ::waitpid(pid, nullptr, WNOHANG);
    });
}

void scan_kill_marked(const std::string& entry)
{
    const pid_t self = ::getpid();
    for (int round = 0; round < 64; ++round) {
        std::vector<int> killed;
        each_process([&](pid_t pid) {
            if (pid == self || !carries(pid, entry))
                return;
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0)
                return;
            if (carries(pid, entry) && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
                killed.push_back(pidfd);
            else
                ::close(pidfd);
        });
        if (killed.empty())
            break;
        for (int pidfd : killed) {
            pollfd ended{pidfd, POLLIN, 0};
            while (::poll(&ended, 1, 1000) < 0 && errno == EINTR) { }
            ::close(pidfd);
        }
        scan_reap_orphans();
    }
    scan_reap_orphans();
}

enum class Way { Killpg, Stop, Scan, Http, HttpQueued };
constexpr int ways = 5;

// A loopback server in this process, its data folder holding `projects`
// projects, and clients that keep its lane busy on request.
struct Server {
    app::App app;
    router::Router router{shell::all_commands()};
    shell::EventHub events;
    std::string secret = std::string(64, 'a');
    std::unique_ptr<shell::HeadlessServer> server;
    std::unique_ptr<httplib::Client> stopper;
    int port = 0;
    std::atomic<bool> busy{false};
    std::vector<std::thread> clients;

    explicit Server(size_t projects)
    {
        std::string pattern = "/tmp/tallox-stop-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::exit(1);
        app.data_dir = pattern;
        for (size_t i = 0; i < projects; ++i) {
            project::Project p;
            p.id = "my-app-" + std::to_string(1765800000000 + i);
            p.name = "My App " + std::to_string(i);
            p.bundle_id = "com.example.my-app-" + std::to_string(i);
            p.created_at = 1765800000 + i;
            std::filesystem::create_directories(app.data_dir / "projects" / p.id);
            (void)fs::write_json(app.data_dir / "projects" / p.id / "project.json", project::to_json(p),
                                 fs::JsonStyle::Pretty);
        }
        server = std::make_unique<shell::HeadlessServer>(router, app, events, secret);
        auto started = server->start();
        if (!started) {
            std::fprintf(stderr, "stop_measure: %s\n", started.error().c_str());
            std::exit(1);
        }
        port = *started;
    }
    ~Server()
    {
        idle();
        stopper.reset();
        server->stop();
        app.shutdown();
        std::filesystem::remove_all(app.data_dir);
    }

    httplib::Headers headers() const
    {
        return {{"X-Tallox-Key", secret}, {"Host", "127.0.0.1:" + std::to_string(port)}};
    }
    // Stop goes over a connection already open, with Nagle's algorithm off,
    // as the page's requests do.
    bool invoke(const std::string& body)
    {
        if (!stopper) {
            stopper = std::make_unique<httplib::Client>("127.0.0.1", port);
            stopper->set_keep_alive(true);
            stopper->set_tcp_nodelay(true);
            stopper->set_read_timeout(120, 0);
        }
        auto res = stopper->Post("/__invoke", headers(), body, "application/json");
        return res && res->status == 200 && res->body.starts_with(R"({"ok":true)");
    }
    // Four clients, each sending `list_projects` again as soon as it answers.
    void fill_queue()
    {
        busy = true;
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([this] {
                httplib::Client client("127.0.0.1", port);
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                client.set_read_timeout(120, 0);
                while (busy)
                    (void)client.Post("/__invoke", headers(), R"({"cmd":"list_projects"})", "application/json");
            });
        // Each client's first listing has reached the lane.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void idle()
    {
        busy = false;
        for (auto& client : clients)
            client.join();
        clients.clear();
    }
};

Server* g_server = nullptr;

struct Sample {
    double kill_returned = 0; // the kill call itself
    double leader_ended = 0;  // the step's shell seen ending, through its pidfd
    double runner_returned = 0;
    double group_gone = 0;
};

// One streamed step with a helper in its group, ended one way.
Sample one(Way way, int round)
{
    struct Ready {
        std::atomic<bool> seen{false};
    };
    auto ready = std::make_shared<Ready>();
    auto reporter = std::make_shared<progress::Reporter>();
    reporter->key = "stop-measure-" + std::to_string(round);
    reporter->sink = [ready](const progress::Progress& p) {
        if (p.text.find("ready") != std::string::npos)
            ready->seen = true;
    };
    proc::StreamTiming timing;
    timing.batch_bytes = 1; // every line at once
    cancel::begin(reporter->key);

    Clock::time_point returned;
    std::thread run([&] {
        (void)proc::run_streaming({{"sh", "-c", "sleep 300 & echo ready; exec sleep 300"}, {}, {}}, reporter,
                                  proc::passthrough, timing);
        returned = Clock::now();
    });
    std::vector<uint32_t> pids;
    while ((pids = cancel::running(reporter->key)).empty() || !ready->seen)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto pgid = static_cast<pid_t>(pids.front());
    const std::string entry = way == Way::Scan ? marker_of(pgid) : std::string();

    // Where the time goes: the kill landing, then the runner noticing.
    Clock::time_point leader_ended;
    const int leader = static_cast<int>(::syscall(SYS_pidfd_open, pgid, 0));
    std::thread watch([&] {
        pollfd ended{leader, POLLIN, 0};
        while (leader >= 0 && ::poll(&ended, 1, -1) < 0 && errno == EINTR) { }
        leader_ended = Clock::now();
    });

    Sample sample;
    const auto start = Clock::now();
    switch (way) {
    case Way::Killpg:
        ::kill(-pgid, SIGKILL);
        break;
    case Way::Stop:
        cancel::stop_build(reporter->key);
        break;
    case Way::Scan:
        ::kill(-pgid, SIGKILL);
        if (!entry.empty())
            scan_kill_marked(entry);
        break;
    case Way::Http:
    case Way::HttpQueued:
        if (!g_server->invoke(R"({"cmd":"stop_build","args":{"projectId":")" + reporter->key + "\"}}"))
            std::fprintf(stderr, "stop_measure: stop_build over http failed\n");
        break;
    }
    sample.kill_returned = ms_between(start, Clock::now());
    watch.join();
    if (leader >= 0)
        ::close(leader);
    sample.leader_ended = ms_between(start, leader_ended);
    run.join();
    sample.runner_returned = ms_between(start, returned);
    // A helper that ended after the runner's last look is a zombie of ours
    // until the next one.
    while (::kill(-pgid, 0) == 0) {
        process::reap_orphans();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sample.group_gone = ms_between(start, Clock::now());
    cancel::begin(reporter->key);
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string load_average()
{
    std::string text = read_whole("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

} // namespace

int main(int argc, char** argv)
{
    const long unrelated = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    const int rounds = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 21;
    const std::string load_before = load_average();
    const char* env_projects = std::getenv("STOP_PROJECTS");
    const size_t projects = env_projects ? std::strtoull(env_projects, nullptr, 10) : 10000;

    // Unrelated processes, started before this process becomes a subreaper:
    // their shell exits at once, so they pass to the machine's own reaper and
    // are none of ours.
    process::Options group;
    group.own_group = true;
    auto crowd = process::run({"sh", "-c",
                               "i=0; while [ $i -lt " + std::to_string(unrelated)
                                   + " ]; do sleep 600 >/dev/null 2>&1 & i=$((i+1)); done; echo $$"},
                              group);
    if (!crowd || !crowd->success()) {
        std::fprintf(stderr, "could not start the unrelated processes\n");
        return 1;
    }
    const pid_t crowd_group = static_cast<pid_t>(std::strtol(crowd->out.c_str(), nullptr, 10));
    if (!process::become_subreaper()) {
        std::fprintf(stderr, "could not become a subreaper\n");
        return 1;
    }
    long processes = 0;
    each_process([&](pid_t) { ++processes; });
    Server server(projects);
    g_server = &server;

    std::vector<double> returned[ways], gone[ways], answered[ways], leader[ways];
    for (int round = 0; round < rounds; ++round) {
        for (Way way : {Way::Killpg, Way::Stop, Way::Scan, Way::Http, Way::HttpQueued}) {
            if (way == Way::HttpQueued)
                server.fill_queue();
            Sample s = one(way, round);
            if (way == Way::HttpQueued)
                server.idle();
            returned[int(way)].push_back(s.runner_returned);
            gone[int(way)].push_back(s.group_gone);
            answered[int(way)].push_back(s.kill_returned);
            leader[int(way)].push_back(s.leader_ended);
        }
    }
    process::kill_group(crowd_group);

    const double base_returned = median(returned[0]), base_gone = median(gone[0]);
    std::printf("processes on the machine: %ld (%ld unrelated), rounds: %d, load average %s before, %s after\n",
                processes, unrelated, rounds, load_before.c_str(), load_average().c_str());
    std::printf("  median ms           runner returned   group gone   ratio to killpg (returned, gone)\n");
    const char* names[] = {"killpg", "stop", "scan (before)", "http", "http, queue full"};
    for (int way = 0; way < ways; ++way)
        std::printf("  %-16s %18.2f %12.2f   %.2f, %.2f\n", names[way], median(returned[way]), median(gone[way]),
                    median(returned[way]) / base_returned, median(gone[way]) / base_gone);
    std::printf("  the step's shell ended after (median ms):");
    for (int way = 0; way < ways; ++way)
        std::printf("%s %s %.2f", way ? "," : "", names[way], median(leader[way]));
    std::printf("\n");
    std::printf("  Stop answered after (median ms): stop_build %.2f, http %.2f, http with the queue full %.2f (%zu "
                "projects)\n",
                median(answered[int(Way::Stop)]), median(answered[int(Way::Http)]),
                median(answered[int(Way::HttpQueued)]), projects);
    return 0;
}
