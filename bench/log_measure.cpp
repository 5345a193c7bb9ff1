// Measures read_build_log and read_console_log, dispatched through the router
// in process, on a project whose logs are MEGABYTES of build-log-like lines,
// against `tail -c BYTES FILE > /dev/null` on the same file, BYTES being what
// the command reads from the end.
//
//   log_measure [MEGABYTES] [CALLS]        default 100 MB, 21 calls

#include "core/project.h"
#include "platform/temp_dir.h"
#include "shell/all_commands.h"
#include "xcode/build_logs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Handed to posix_spawnp so tail runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// Build-log-like lines of 20 to 180 bytes.
bool write_lines(const stdfs::path& path, size_t bytes)
{
    // Opened with "w", so a file left from an earlier run is cut to zero before writing.
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out)
        return false;
    size_t written = 0;
    std::string line;
    for (long n = 0; written < bytes; ++n) {
        line = "CompileSwift normal arm64 /work/App/View" + std::to_string(n) + ".swift ";
        // Padding is n*37 mod 140 bytes; since 37 and 140 share no factor, every length from 0 to
        // 139 comes up once in each run of 140 lines. For n=5 that is 45 bytes, so the line is
        // 40+1+7+45+1 = 94 bytes.
        line.append(size_t(n * 37 % 140), 'x');
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
        // The loop stops only once `bytes` is reached, so the file can run over by up to one line.
        written += line.size();
    }
    // A failed flush of buffered data only shows here, so fclose's result decides success.
    return std::fclose(out) == 0;
}

double micros_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    // Sorts its own copy. For an even count it takes the upper middle: with four values, index 2.
    // Callers pass at least one value, since main rejects zero calls.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds from spawning `tail -c BYTES FILE > /dev/null` to its exit;
// negative when it did not run cleanly.
double time_tail(size_t bytes, const stdfs::path& file)
{
    std::string count = std::to_string(bytes);
    std::string name = file.string();
    // `count` and `name` must outlive the spawn, because argv points into their buffers.
    char* argv[] = {const_cast<char*>("tail"), const_cast<char*>("-c"), count.data(), name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's standard output is reopened on /dev/null, so tail's writing costs as little
    // as possible.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so tail's figure includes creating and loading the
    // process.
    auto start = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "tail", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn failed there is no child to wait for.
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double took = micros_since(start);
    // A non-zero exit or a death by signal both give -1, which measure treats as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

struct Row {
    double command_us;
    double tail_us;
};

// The command's median over `calls` calls and tail's median, each run best
// of three so a stray preemption does not land in one side only.
std::optional<Row> measure(app::App& app, router::Router& router, const char* cmd, const std::string& id,
                           size_t tail_bytes, const stdfs::path& file, int calls)
{
    json args{{"id", id}};
    std::vector<double> command, tail;
    for (int i = 0; i < calls; ++i) {
        double best_command = 0, best_tail = 0;
        for (int round = 0; round < 3; ++round) {
            bool ok = false;
            auto start = Clock::now();
            // `ok` is set only by the callback. If the callback has not run by the time dispatch
            // returns, the call counts as failed.
            router.dispatch(app, cmd, args, [&ok](Result<json> r) { ok = r.has_value(); });
            double took = micros_since(start);
            if (!ok) {
                std::fprintf(stderr, "%s failed\n", cmd);
                return std::nullopt;
            }
            // Tail runs right after the command in the same round, so both read the file in much
            // the same cache state.
            double t = time_tail(tail_bytes, file);
            if (t < 0) {
                std::fprintf(stderr, "tail -c %zu failed\n", tail_bytes);
                return std::nullopt;
            }
            // The first round seeds each minimum, and later rounds can only lower it.
            best_command = round == 0 ? took : std::min(best_command, took);
            best_tail = round == 0 ? t : std::min(best_tail, t);
        }
        command.push_back(best_command);
        tail.push_back(best_tail);
    }
    // The median is taken over the per-call bests, not over all rounds.
    return Row{median(command), median(tail)};
}

} // namespace

int main(int argc, char** argv)
{
    // Text that atof cannot read gives 0, which the check below rejects.
    double megabytes = argc > 1 ? std::atof(argv[1]) : 100;
    int calls = argc > 2 ? std::atoi(argv[2]) : 21;
    if (megabytes <= 0 || calls <= 0) {
        std::fprintf(stderr, "usage: log_measure [MEGABYTES] [CALLS]\n");
        return 2;
    }
    auto dir = temp_dir::Folder::make("tallox-logs-");
    if (!dir) {
        std::fprintf(stderr, "temporary folder: %s\n", dir.error().c_str());
        return 1;
    }
    app::App app;
    app.data_dir = dir->path();
    router::Router router{shell::all_commands()};

    auto project = project::create_project(app, "Logs");
    if (!project) {
        std::fprintf(stderr, "create_project: %s\n", project.error().c_str());
        return 1;
    }
    auto store = project::store(app);
    // A failed store becomes a failed workspace, so one check reports either error.
    auto workspace = store ? store->workspace_path(project->id) : Result<stdfs::path>(fail(store.error()));
    if (!workspace) {
        std::fprintf(stderr, "workspace: %s\n", workspace.error().c_str());
        return 1;
    }
    stdfs::path folder = *workspace / project::build_folder_name;
    stdfs::create_directories(folder);
    // Megabytes are decimal: 100 gives 100,000,000 bytes.
    auto size = size_t(megabytes * 1e6);
    stdfs::path build_log = folder / build_logs::build_log_name;
    stdfs::path console_log = folder / build_logs::console_log_name;
    if (!write_lines(build_log, size) || !write_lines(console_log, size)) {
        std::fprintf(stderr, "cannot write the logs in %s\n", folder.c_str());
        return 1;
    }
    size_t build_bytes = build_logs::tail_bytes(build_logs::build_log_limit);
    size_t console_bytes = build_logs::tail_bytes(build_logs::console_log_limit);
    auto build = measure(app, router, "read_build_log", project->id, build_bytes, build_log, calls);
    auto console = measure(app, router, "read_console_log", project->id, console_bytes, console_log, calls);
    if (!build || !console)
        return 1;
    // Size is the file's real size, which can slightly exceed the requested one. Each ratio is the
    // command's median over tail's median.
    std::printf("size_mb=%.1f calls=%d build_tail_bytes=%zu console_tail_bytes=%zu "
                "build_us=%.1f build_tail_us=%.1f build_ratio=%.2f "
                "console_us=%.1f console_tail_us=%.1f console_ratio=%.2f\n",
                double(stdfs::file_size(build_log)) / 1e6, calls, build_bytes, console_bytes, build->command_us,
                build->tail_us, build->command_us / build->tail_us, console->command_us, console->tail_us,
                console->command_us / console->tail_us);
    return 0;
}
