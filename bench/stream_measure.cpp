// Measures proc::run_streaming against `cat FILE > /dev/null` on a file of
// lines: throughput, lines delivered, and the peak memory the run adds.
//
//   stream_measure [MEGABYTES]        default 200

#include "core/cancel.h"
#include "core/proc.h"
#include "platform/process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A /proc/self/status field in KiB.
long status_kib(const char* key)
{
    // Reads the status file as whitespace-separated words: a word equal to key plus a colon is
    // followed by its number, so status_kib("VmRSS") on a line "VmRSS:   5120 kB" answers 5120.
    std::ifstream in("/proc/self/status");
    std::string name;
    long value = 0;
    while (in >> name) {
        if (name == std::string(key) + ":") {
            in >> value;
            return value;
        }
        // Any other word skips the rest of its line, so only the first word of each line is
        // compared; a key that never appears answers -1.
        in.ignore(4096, '\n');
    }
    return -1;
}

// Resets VmHWM to the current resident size.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Build-log-like lines of 20 to 180 bytes; answers the line count.
long write_lines(const std::filesystem::path& path, size_t bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out)
        return -1;
    long lines = 0;
    size_t written = 0;
    std::string line;
    // The loop stops only after a whole line, so the file can pass bytes by up to one line; bytes
    // of 0 writes an empty file and answers 0.
    while (written < bytes) {
        line = "CompileSwift normal arm64 /work/App/View" + std::to_string(lines) + ".swift ";
        line.append(size_t(lines * 37 % 140), 'x');
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
        written += line.size();
        ++lines;
    }
    std::fclose(out);
    return lines;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median milliseconds from stop_build to run_streaming returned, its child
// and a helper in its group gone.
double stop_median_ms(int runs)
{
    std::vector<double> took;
    auto reporter = std::make_shared<progress::Reporter>();
    reporter->key = "stream-measure-stop";
    for (int i = 0; i < runs; ++i) {
        cancel::begin(reporter->key);
        Clock::time_point end;
        // run_streaming blocks until its child is stopped, so it runs on its own thread and end is
        // read only after join; the shell backgrounds one sleep, the helper, then replaces itself
        // with the other, the child.
        std::thread run([&] {
            (void)proc::run_streaming({{"sh", "-c", "sleep 300 & exec sleep 300"}, {}, {}}, reporter,
                                      proc::passthrough);
            end = Clock::now();
        });
        // Polls every millisecond until cancel::running reports something for the key, so
        // stop_build is not sent before the run is there to stop.
        while (cancel::running(reporter->key).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the helper has started
        // The clock starts just before stop_build, so the figure covers only the stop and not the
        // 20 ms wait.
        auto start = Clock::now();
        cancel::stop_build(reporter->key);
        run.join();
        took.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    cancel::begin(reporter->key);
    std::sort(took.begin(), took.end());
    // The middle of the sorted times: with 11 runs, index 5, the sixth smallest.
    return took[took.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // A missing argument gives 200; a non-number gives 0 and so an empty file.
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    char dir_template[] = "/tmp/tallox-stream-XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = dir_template;
    const auto file = dir / "lines.txt";
    // Sizes are decimal megabytes; size_mb is measured from the file, which the last line can make
    // slightly larger than asked.
    const long lines = write_lines(file, megabytes * 1000 * 1000);
    const double size_mb = double(std::filesystem::file_size(file)) / 1e6;

    // The floor: the same bytes through a pipe-less cat, best of three.
    double cat_best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        // The path goes in as $1, with "sh" as $0, so it is never read as shell text.
        auto ran = process::run({"sh", "-c", "cat \"$1\" > /dev/null", "sh", file.string()});
        if (!ran || !ran->success()) {
            std::fprintf(stderr, "cat failed\n");
            return 1;
        }
        cat_best = std::min(cat_best, seconds_since(start));
    }

    struct Seen {
        std::atomic<long> lines{0};
        std::atomic<size_t> largest{0};
    };
    auto seen = std::make_shared<Seen>();
    auto reporter = std::make_shared<progress::Reporter>();
    reporter->key = "stream-measure";
    // Counts each Progress as one line plus one per newline inside it, so a text of three lines
    // joined by two newlines adds 3.
    reporter->sink = [seen](const progress::Progress& p) {
        seen->lines += 1 + std::count(p.text.begin(), p.text.end(), '\n');
        size_t size = p.text.size();
        // Raises largest to size only when size is bigger; a failed compare_exchange_weak reloads
        // was, so the loop ends once the swap succeeds or another thread has stored something at
        // least as large.
        for (size_t was = seen->largest; size > was && !seen->largest.compare_exchange_weak(was, size);) { }
    };

    double run_best = 1e9;
    long peak_kib = 0;
    size_t kept = 0;
    bool all_lines = true;
    for (int i = 0; i < 3; ++i) {
        seen->lines = 0;
        // Resident size taken before the peak is reset, so VmHWM minus before_kib is what this run
        // added; the largest of the three runs is kept.
        const long before_kib = status_kib("VmRSS");
        reset_peak();
        auto start = Clock::now();
        auto ran = proc::run_streaming({{"cat", file.string()}, {}, {}}, reporter, proc::passthrough);
        double took = seconds_since(start);
        if (!ran || !ran->success()) {
            std::fprintf(stderr, "run_streaming failed\n");
            return 1;
        }
        run_best = std::min(run_best, took);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - before_kib);
        // Taken from the last run only: the bytes run_streaming still holds in out and err.
        kept = ran->out.size() + ran->err.size();
        // Stays true only if, in every run, both the sink's count and the newlines in out equal
        // the count write_lines answered.
        all_lines =
            all_lines && seen->lines == lines && long(std::count(ran->out.begin(), ran->out.end(), '\n')) == lines;
    }
    // The file goes before the stop timing, which never reads it.
    std::filesystem::remove_all(dir);
    const double stop_ms = stop_median_ms(11);

    const double mib = 1024.0 * 1024.0;
    // ratio is cat time over stream time, so 0.5 s against 0.625 s prints 0.800; goal_mib is twice
    // the largest batch plus the kept bytes.
    std::printf("size_mb=%.1f lines=%ld cat_mb_s=%.1f stream_mb_s=%.1f "
                "ratio=%.3f lines_lost=%s "
                "peak_mib=%.1f kept_mib=%.1f largest_batch=%zu goal_mib=%.1f "
                "stop_ms=%.2f\n",
                size_mb, lines, size_mb / cat_best, size_mb / run_best, cat_best / run_best, all_lines ? "0" : "SOME",
                double(peak_kib) / 1024.0, double(kept) / mib, size_t(seen->largest),
                (2.0 * double(seen->largest) + double(kept)) / mib, stop_ms);
    // 2 marks lost lines, apart from the 1 of a failed setup or run.
    return all_lines ? 0 : 2;
}
