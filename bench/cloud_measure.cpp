// The cloud account's two heavy roads against the fake backend on loopback:
//   a sync of SYNC_PROJECTS (default 500) local projects: time, requests,
//   largest request body;
//   push_code of a CODE_MB (default 200) MB workspace against `zip -qrX` of
//   the same folder alone: time and the peak resident memory a backup adds.
// Prints one line of key=value figures. Runs in a private HOME with the
// stand-ins first on PATH, as the tests do.
//
//   cloud_measure BUILD_DIR

#include "cloud/code_backup.h"
#include "cloud/session.h"
#include "cloud/sync.h"
#include "config/app_config.h"
#include "core/project.h"
#include "platform/json.h"
#include "platform/process_testing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Looks for a line starting with the field, e.g. "VmRSS:   12345 kB"; skipping the name and its
// colon, atol passes the spaces and stops at " kB", giving 12345; -1 when no line matches.
long status_kib(const char* field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An unset or empty variable gives the fallback; text with no leading digits gives 0.
size_t env_size(const char* name, size_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: cloud_measure BUILD_DIR\n");
        return 2;
    }
    const stdfs::path build = stdfs::absolute(argv[1]);
    // mkdtemp rewrites the XXXXXX in place, leaving the created folder's name in the array.
    char pattern[] = "/tmp/tallox-cloud-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const stdfs::path dir = pattern;
    stdfs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("TALLOX_KEYCHAIN_DIR", (dir / "keychain").c_str(), 1);
    ::setenv("PATH", ((build / "standins").string() + ":" + std::getenv("PATH")).c_str(), 1);

    // The fake, with a session already issued.
    const std::string log = (dir / "requests.log").string();
    // The fake gets only its key, the log path and an issued session with both tokens; it holds no
    // tables, so the sync has nothing of its own to start from.
    json config{{"apikey", config::cloud_publishable_key},
                {"log", log},
                {"sessions", {{{"user", "user-1"}, {"access_token", "at-bench"}, {"refresh_token", "rt-bench"}}}}};
    std::ofstream(dir / "config.json") << config.dump();
    process::Options spawn_options;
    spawn_options.own_group = true;
    // A group of its own, so kill_group can end the fake and whatever it starts.
    auto fake =
        process::spawn({(build / "fakes/bin/fake_cloud").string(), (dir / "config.json").string()}, spawn_options);
    if (!fake)
        return 1;
    std::string port;
    // The fake's first stdout line is its port, which becomes the cloud base address.
    for (char c; ::read(fake->out_fd, &c, 1) == 1 && c != '\n';)
        port += c;
    ::setenv(config::cloud_base_env, ("http://127.0.0.1:" + port).c_str(), 1);
    // The stored session carries the same access and refresh tokens the fake issued.
    if (!cloud::store_session({"at-bench", "rt-bench", 0, {"user-1", "bench@example.com", {}}}))
        return 1;

    // The app's data folder lies under the private XDG_DATA_HOME, so the projects created next
    // land in the temporary folder.
    app::App app;
    app.data_dir = dir / "data" / config::identifier;
    const size_t projects = env_size("SYNC_PROJECTS", 500);
    for (size_t i = 0; i < projects; ++i) {
        if (!project::create_project(app, "Bench App " + std::to_string(i)))
            return 1;
    }

    // Only run_sync is timed; the project creation above is not included.
    auto start = Clock::now();
    auto summary = cloud::sync::run_sync(app);
    const double sync_ms = ms_since(start);
    if (!summary) {
        std::fprintf(stderr, "sync failed: %s\n", summary.error().c_str());
        return 1;
    }
    // Every log line counts as one request; largest is the longest "body" string in bytes among
    // records that have one.
    size_t requests = 0, largest = 0;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line); ++requests) {
        auto record = json::parse(line);
        if (record.contains("body"))
            largest = std::max(largest, record["body"].get<std::string>().size());
    }

    // A workspace of incompressible files, 1 MB each.
    auto listed = project::list_projects(app);
    // With SYNC_PROJECTS=0 there is no project to fill, so the program stops here with status 1.
    if (!listed || listed->empty())
        return 1;
    const std::string id = listed->front().id;
    const stdfs::path workspace = app.data_dir / "projects" / id / "workspace";
    const size_t code_mb = env_size("CODE_MB", 200);
    // The fixed seed writes the same bytes on every run, and random 64-bit words leave zip nothing
    // to compress.
    std::mt19937_64 random(42);
    std::string chunk(1 << 20, '\0');
    // The files are spread over ten subfolders by index, e.g. the 13th file, blob13, goes to
    // Data/3.
    for (size_t i = 0; i < code_mb; ++i) {
        // A 1 MiB chunk divides evenly into 8-byte words, so every byte is overwritten for each
        // file.
        for (size_t j = 0; j + 8 <= chunk.size(); j += 8) {
            uint64_t word = random();
            std::memcpy(chunk.data() + j, &word, 8);
        }
        stdfs::create_directories(workspace / "Data" / std::to_string(i % 10));
        std::ofstream(workspace / "Data" / std::to_string(i % 10) / ("blob" + std::to_string(i)), std::ios::binary)
            << chunk;
    }

    // zip runs from the workspace's parent with the relative name "workspace", so entries start
    // with workspace/; -r recurses, -q is quiet and -X leaves out extra file attributes.
    process::Options in_project;
    in_project.cwd = workspace.parent_path();
    start = Clock::now();
    auto zipped = process::run({"zip", "-qrX", (dir / "alone.zip").string(), "workspace"}, in_project);
    const double zip_ms = ms_since(start);
    if (!zipped || !zipped->success())
        return 1;

    // Resetting the peak before the backup means the peak read afterwards covers only the backup;
    // subtracting the resident size taken just before leaves what it added, e.g. 350000 KiB peak
    // minus 100000 KiB gives 250000 KiB.
    std::ofstream("/proc/self/clear_refs") << "5"; // VmHWM back to the current size
    const long before_kib = status_kib("VmRSS");
    start = Clock::now();
    // The backup runs in this process, so its memory shows in this process's own status counters.
    auto pushed = cloud::code_backup::backup(app, id);
    const double push_ms = ms_since(start);
    // The peak is read before the failure check, straight after the backup returns.
    const long peak_kib = status_kib("VmHWM") - before_kib;
    if (!pushed) {
        std::fprintf(stderr, "push_code failed: %s\n", pushed.error().c_str());
        return 1;
    }

    // Body sizes are in bytes and memory in KiB, so dividing by 1024 gives KiB and MiB.
    std::printf("sync_projects=%zu sync_ms=%.0f sync_requests=%zu largest_body_kib=%.1f "
                "code_mb=%zu zip_alone_ms=%.0f push_code_ms=%.0f push_peak_mib=%.1f\n",
                projects, sync_ms, requests, largest / 1024.0, code_mb, zip_ms, push_ms, peak_kib / 1024.0);

    // The fake is killed and reaped before its folder and log are removed.
    process::kill_group(fake->pid);
    ::waitpid(fake->pid, nullptr, 0);
    stdfs::remove_all(dir);
    return 0;
}
