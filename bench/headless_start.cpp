// Start-up of the loopback shell: from spawning it to the answer of its first
// command, repeated; prints the medians. Each start runs in a private HOME
// with SHELL=/bin/true, so the login shell adds nothing.
//
//   headless_start EXE CMD ARGS_JSON RUNS
//   -> runs=N line_ms=.. answer_ms=.. (medians) min_ms=.. max_ms=..

#include "loopback_address.h"

#include "platform/json.h"
#include "platform/process_testing.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double line_ms = 0;   // spawn to the address line
    double answer_ms = 0; // spawn to the first command's answer
};

// A shell that hangs before printing its address must not hang the run.
constexpr int line_limit_ms = 30'000;

std::string read_line(int fd)
{
    std::string line;
    pollfd p{fd, POLLIN, 0};
    char c;
    while (::poll(&p, 1, line_limit_ms) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Result<Timing> start_once(const std::string& exe, const std::filesystem::path& home, const std::string& body)
{
    process::Options options;
    options.own_group = true;
    options.env = {
        {"HOME", home.string()}, {"XDG_DATA_HOME", (home / ".local/share").string()}, {"SHELL", "/bin/true"}};

    Timing timing;
    auto start = Clock::now();
    auto child = TRY(process::spawn({exe}, options));
    std::string line = read_line(child.out_fd);
    timing.line_ms = ms_since(start);

    std::string error;
    if (auto address = bench::parse_address(line); !address || address->key.empty()) {
        error = "no address line, got \"" + line + "\"";
    } else {
        httplib::Client client("127.0.0.1", address->port);
        auto res = client.Post("/__invoke", {{"X-Tallox-Key", address->key}}, body, "application/json");
        timing.answer_ms = ms_since(start);
        json answer = res ? json::parse(res->body, nullptr, false) : json();
        if (!res || res->status != 200 || !answer.is_object() || answer.value("ok", false) != true)
            error = "first command failed: " + (res ? res->body : httplib::to_string(res.error()));
    }

    // A shell that went wrong may not heed SIGTERM.
    if (error.empty())
        ::kill(child.pid, SIGTERM);
    else
        process::kill_group(child.pid);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::string err = read_all(child.err_fd);
    ::close(child.out_fd);
    ::close(child.err_fd);
    if (error.empty() && process::exit_code_of(status) != 0)
        error = "exit status " + std::to_string(status);
    if (!error.empty())
        return fail(error + (err.empty() ? "" : "; stderr: " + err));
    return timing;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: headless_start EXE CMD ARGS_JSON RUNS\n");
        return 2;
    }
    std::string exe = argv[1];
    json args = json::parse(argv[3], nullptr, false);
    int runs = std::atoi(argv[4]);
    if (args.is_discarded() || !args.is_object() || runs <= 0) {
        std::fprintf(stderr, "headless_start: ARGS_JSON must be an object and RUNS positive\n");
        return 2;
    }
    std::string body = json{{"cmd", argv[2]}, {"args", args}}.dump();

    std::string pattern = (std::filesystem::temp_directory_path() / "tallox-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::filesystem::path home = pattern;

    // One unmeasured start fills the page cache and the data folder.
    std::vector<double> line_ms, answer_ms;
    int status = 0;
    for (int i = 0; i <= runs; ++i) {
        auto timing = start_once(exe, home, body);
        if (!timing) {
            std::fprintf(stderr, "headless_start: %s\n", timing.error().c_str());
            status = 1;
            break;
        }
        if (i == 0)
            continue;
        line_ms.push_back(timing->line_ms);
        answer_ms.push_back(timing->answer_ms);
    }
    std::filesystem::remove_all(home);
    if (status != 0)
        return status;

    std::printf("runs=%d line_ms=%.2f answer_ms=%.2f min_ms=%.2f max_ms=%.2f\n", runs, median(line_ms),
                median(answer_ms), *std::min_element(answer_ms.begin(), answer_ms.end()),
                *std::max_element(answer_ms.begin(), answer_ms.end()));
    return 0;
}
