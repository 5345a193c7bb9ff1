// Verifying a release package: our streamed check against `minisign -V -H`
// on the same file and signature. Each side runs in a child process of its
// own, so its peak resident memory (wait4's ru_maxrss) is its alone; best of
// three runs each.
//
//   verify_measure [SIZE_MB]      default 256

#include "platform/process.h"
#include "platform/update_signature.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

struct Figures {
    // Starts huge so the first run's time always wins the minimum.
    double ms = 1e18;
    long peak_kib = 0;
    bool ok = true;
};

// Runs `work` in a child; answers its wall time and peak memory.
Figures measure(const std::function<int()>& work)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // ru_maxrss is the child's own peak in KiB on Linux, and the wall time includes fork and wait;
    // ok needs a normal exit with status 0, so a signal or a nonzero result counts as failure.
    return Figures{ms, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Figures best_of_three(const std::function<int()>& work)
{
    Figures best;
    best.peak_kib = 0;
    // Keeps the fastest time, the highest peak, and ok only if all three runs passed.
    for (int i = 0; i < 3; ++i) {
        auto run = measure(work);
        best.ms = std::min(best.ms, run.ms);
        best.peak_kib = std::max(best.peak_kib, run.peak_kib);
        best.ok = best.ok && run.ok;
    }
    return best;
}

std::string read_file(const stdfs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file into memory, bytes unchanged.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    // Sizes here are MiB: each step of the write loop writes one block of 1 << 20 bytes.
    size_t size_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    char pattern[] = "/tmp/tallox-verify-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    stdfs::path dir = pattern;
    auto file = dir / "package.zip";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 13);
        for (size_t i = 0; i < size_mb; ++i) {
            // Changing the first byte per block keeps consecutive MiB from being identical.
            block[0] = char(i);
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    auto pub = (dir / "key.pub").string();
    auto sec = (dir / "key.sec").string();
    auto sig = (dir / "package.zip.minisig").string();
    // -W makes a key without a password, so signing asks for no input; -t sets the trusted comment
    // the signature carries.
    auto keys = process::run({"minisign", "-G", "-W", "-p", pub, "-s", sec});
    auto sign = process::run(
        {"minisign", "-S", "-s", sec, "-m", file.string(), "-x", sig, "-t", "version:0.1.54 target:linux-x86_64"});
    if (!keys || !keys->success() || !sign || !sign->success()) {
        std::fprintf(stderr, "verify_measure: minisign could not make the release\n");
        return 1;
    }
    auto key_text = read_file(pub);
    // The key file's second line is the key itself: everything after the first newline up to the
    // next.
    auto key_line = key_text.substr(key_text.find('\n') + 1);
    key_line = key_line.substr(0, key_line.find('\n'));
    auto signature = read_file(sig);

    // Runs inside the child, so parsing the key and checking the file both count toward its time
    // and peak.
    auto ours = best_of_three([&] {
        auto key = update::parse_public_key(key_line);
        return key && update::verify_file(file, signature, *key) ? 0 : 1;
    });
    auto theirs = best_of_three([&] {
        // Sends standard output to /dev/null in the child only, then replaces the child with
        // minisign, so minisign's exit status and memory are what measure records; 127 is answered
        // only when execvp fails.
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        std::vector<std::string> args{"minisign", "-V", "-H", "-p", pub, "-m", file.string(), "-x", sig};
        std::vector<char*> cargs;
        for (auto& arg : args)
            cargs.push_back(arg.data());
        cargs.push_back(nullptr);
        ::execvp("minisign", cargs.data());
        return 127;
    });
    std::printf("  size_mb=%zu\n", size_mb);
    // MiB/s is size_mb*1000/ms: 256 MiB in 512 ms prints 500.0.
    std::printf("  ours:     %8.1f ms  %7.1f MiB/s  peak %6ld KiB  verified=%s\n", ours.ms,
                double(size_mb) * 1000 / ours.ms, ours.peak_kib, ours.ok ? "yes" : "no");
    std::printf("  minisign: %8.1f ms  %7.1f MiB/s  peak %6ld KiB  verified=%s\n", theirs.ms,
                double(size_mb) * 1000 / theirs.ms, theirs.peak_kib, theirs.ok ? "yes" : "no");
    stdfs::remove_all(dir);
    // Nonzero if either side failed to verify.
    return ours.ok && theirs.ok ? 0 : 1;
}
