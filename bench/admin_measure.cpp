// The administrator's feedback listing against the fake backend on loopback:
// ADMIN_ROWS (default 200) rows of ADMIN_FILES (default 3) stored files, so
// one listing signs every file, one request after the other. Prints one line
// of key=value figures: the listing's time, the time per row and per signing
// request, and the requests counted in the fake's log. RUNS (default 5)
// listings are made; the figures are the median and the range.
//
//   admin_measure BUILD_DIR

#include "cloud/admin.h"
#include "cloud/session.h"
#include "config/app_config.h"
#include "platform/json.h"
#include "platform/process_testing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An unset or empty variable gives the fallback; any other text goes through strtoull, so
// ADMIN_ROWS=50 gives 50 and text with no leading digits gives 0.
size_t env_size(const char* name, size_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Reads the fake's log as one JSON record per line and counts the records whose "route" equals the
// given route; every line must parse as JSON.
size_t count_lines(const stdfs::path& file, const std::string& route)
{
    size_t count = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        count += json::parse(line)["route"] == route ? 1 : 0;
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: admin_measure BUILD_DIR\n");
        return 2;
    }
    // Made absolute once, so the fake's program path and the PATH entry built from it do not
    // depend on the working directory.
    const stdfs::path build = stdfs::absolute(argv[1]);
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and
    // afterwards names the created folder.
    char pattern[] = "/tmp/tallox-admin-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const stdfs::path dir = pattern;
    stdfs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("TALLOX_KEYCHAIN_DIR", (dir / "keychain").c_str(), 1);
    ::setenv("PATH", ((build / "standins").string() + ":" + std::getenv("PATH")).c_str(), 1);

    const size_t row_count = env_size("ADMIN_ROWS", 200);
    const size_t files = env_size("ADMIN_FILES", 3);
    // Clamped to at least one run, so RUNS=0 still makes one listing and the median lookup and the
    // division by runs below always have a value.
    const size_t runs = std::max<size_t>(1, env_size("RUNS", 5));
    // One 64 KiB file backs every stored object: each entry in objects maps a key to this same
    // path.
    std::ofstream(dir / "shot.png", std::ios::binary) << std::string(64 * 1024, 'x');
    json rows = json::array();
    json objects = json::object();
    for (size_t i = 0; i < row_count; ++i) {
        json attachments = json::array();
        for (size_t j = 0; j < files; ++j) {
            // Unique per row and file, e.g. row 5, file 2 gives "170000005_0123456789ab/shot
            // 2.png", while every attachment keeps the display name "shot.png".
            std::string path = "17000000" + std::to_string(i) + "_0123456789ab/shot " + std::to_string(j) + ".png";
            attachments.push_back({{"mime", "image/png"}, {"name", "shot.png"}, {"path", path}, {"size", 65536}});
            objects["feedback-attachments/" + path] = (dir / "shot.png").string();
        }
        char created[32];
        // Minutes and seconds come from the row index, e.g. row 125 gives 00:02:05Z; past 3600
        // rows the times repeat.
        std::snprintf(created, sizeof created, "2026-01-01T00:%02zu:%02zuZ", i / 60 % 60, i % 60);
        rows.push_back({{"id", "fb-" + std::to_string(i)},
                        {"message", "Feedback number " + std::to_string(i)},
                        {"category", "bug"},
                        {"source", "app"},
                        {"platform", "macos"},
                        {"app_version", config::version},
                        {"created_at", created},
                        {"attachments", attachments}});
    }
    const stdfs::path log = dir / "requests.log";
    // Seeds the fake with user-1 as an admin holding the access token at-bench, the feedback rows
    // and the stored objects the listing reads.
    json config{{"apikey", config::cloud_publishable_key},
                {"log", log.string()},
                {"admins", {"user-1"}},
                {"sessions", {{{"user", "user-1"}, {"access_token", "at-bench"}}}},
                {"tables", {{"feedback", rows}}},
                {"objects", objects}};
    std::ofstream(dir / "config.json") << config.dump();
    // A group of its own, so kill_group at the end reaches the fake together with anything it
    // starts.
    process::Options spawn_options;
    spawn_options.own_group = true;
    auto fake =
        process::spawn({(build / "fakes/bin/fake_cloud").string(), (dir / "config.json").string()}, spawn_options);
    if (!fake)
        return 1;
    std::string port;
    // The fake's first stdout line is its port, read a byte at a time up to the newline and then
    // used as the cloud base address.
    for (char c; ::read(fake->out_fd, &c, 1) == 1 && c != '\n';)
        port += c;
    ::setenv(config::cloud_base_env, ("http://127.0.0.1:" + port).c_str(), 1);
    // Stores the same access token the fake was given, so the listing's requests are made as
    // user-1.
    if (!cloud::store_session({"at-bench", "", 0, {"user-1", "bench@example.com", {}}}))
        return 1;

    std::vector<double> times;
    size_t answered_files = 0;
    for (size_t run = 0; run < runs; ++run) {
        // Only the listing call is timed; a failed listing is still timed but then ends the
        // program.
        auto start = Clock::now();
        auto listed = cloud::admin::list_feedback(200);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!listed) {
            std::fprintf(stderr, "listing failed: %s\n", listed.error().c_str());
            return 1;
        }
        // Reset on every run, so the printed count is the last listing's.
        answered_files = 0;
        for (const auto& row : *listed)
            answered_files += row.attachments.size();
    }
    std::sort(times.begin(), times.end());
    // The upper middle for an even count: with four times it is index 2; the default five runs
    // give the true middle.
    const double median = times[times.size() / 2];
    // The log keeps growing across runs, so the total is divided by runs, e.g. 3000 signing lines
    // over 5 runs gives 600 per listing, rounded down.
    const size_t signs = count_lines(log, "object:sign") / runs;
    // The max(1, …) divisors keep the per-row and per-signing figures finite when there are no
    // rows or no signing requests.
    std::printf("rows=%zu files_per_row=%zu signing_requests=%zu answered_files=%zu runs=%zu "
                "total_ms=%.0f (%.0f-%.0f) per_row_ms=%.2f per_signing_ms=%.3f\n",
                row_count, files, signs, answered_files, runs, median, times.front(), times.back(),
                median / std::max<size_t>(1, row_count), median / std::max<size_t>(1, signs));

    // The fake is killed and reaped before the folder holding its log is removed.
    process::kill_group(fake->pid);
    ::waitpid(fake->pid, nullptr, 0);
    stdfs::remove_all(dir);
    return 0;
}
