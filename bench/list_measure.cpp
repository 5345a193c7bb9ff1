// list_projects through the router over stores of COUNT projects each (by
// default 100, 1,000 and 10,000), in a private data folder: the median of
// LIST_CALLS (default 21) calls after one unmeasured, per call and per
// project. Each store's manifests are written as create_project writes
// them; the workspaces are left out, as listing never reads them.
//
//   build/bench/list_measure [COUNT...]
//   build/bench/list_measure --once COUNT        one listing, for callgrind:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*list_once*' ...

#include "core/project.h"
#include "platform/fs.h"
#include "shell/all_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// Lays out `count` projects under a fresh data folder; answers the folder.
stdfs::path lay_out(const stdfs::path& base, size_t count)
{
    stdfs::path data = base / std::to_string(count);
    stdfs::path projects = data / "projects";
    stdfs::create_directories(projects);
    for (size_t i = 0; i < count; ++i) {
        project::Project p;
        p.id = "my-app-" + std::to_string(1765800000000 + i);
        p.name = "My App " + std::to_string(i);
        p.bundle_id = "com.example.my-app-" + std::to_string(i);
        p.created_at = 1765800000 + i;
        stdfs::create_directories(projects / p.id);
        if (auto written = fs::write_json(projects / p.id / "project.json", project::to_json(p), fs::JsonStyle::Pretty);
            !written) {
            std::fprintf(stderr, "list_measure: %s\n", written.error().c_str());
            std::exit(1);
        }
    }
    return data;
}

// One listing through the router, as the page asks for it. Kept out of
// line, so callgrind can count it alone.
[[gnu::noinline]] size_t list_once(const router::Router& router, app::App& app)
{
    size_t listed = 0;
    router.dispatch(app, "list_projects", json::object(), [&listed](Result<json> r) {
        if (r && r->is_array())
            listed = r->size();
    });
    return listed;
}

} // namespace

int main(int argc, char** argv)
{
    bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
    std::vector<size_t> counts;
    for (int i = once ? 2 : 1; i < argc; ++i)
        counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty())
        counts = {100, 1000, 10000};
    const char* env_calls = std::getenv("LIST_CALLS");
    const int calls = once ? 1 : std::max(1, env_calls ? std::atoi(env_calls) : 21);

    std::string pattern = (stdfs::temp_directory_path() / "tallox-list-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    stdfs::path base = pattern;
    router::Router router(shell::all_commands());

    if (!once)
        std::printf("  %-34s %12s %14s\n", ("list_projects, median of " + std::to_string(calls)).c_str(), "us",
                    "us per project");
    for (size_t count : counts) {
        app::App app;
        app.data_dir = lay_out(base, count);
        if (!once && list_once(router, app) != count) { // unmeasured, and a check
            std::fprintf(stderr, "list_measure: the listing missed projects\n");
            return 1;
        }
        std::vector<double> times;
        for (int i = 0; i < calls; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            size_t listed = list_once(router, app);
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            if (listed != count)
                return 1;
        }
        std::sort(times.begin(), times.end());
        double median = times[times.size() / 2];
        if (!once)
            std::printf("  %-34s %12.1f %14.2f\n", (std::to_string(count) + " projects").c_str(), median,
                        median / double(count));
    }
    stdfs::remove_all(base);
    return 0;
}
