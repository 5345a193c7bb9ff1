#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// Whether `ready` comes to hold within a generous bound, so a slow machine
// does not fail a test.
inline bool eventually(const std::function<bool()>& ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ready())
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// Whether a process has ended (gone, or a zombie left for its parent). Waits
// for it up to a generous bound, so a slow machine does not fail a test.
inline bool ends_eventually(pid_t pid)
{
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_field, comm, state;
        if (!(stat >> pid_field >> comm >> state) || state == "Z")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Whether a process runs (exists and is not a zombie), now.
inline bool is_alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    return (stat >> pid_field >> comm >> state) && state != "Z";
}

// Whether a process ended and, if it was left to this process, was reaped:
// no zombie of ours stays behind. Waits as ends_eventually does.
inline bool gone_eventually(pid_t pid)
{
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_field, comm, state;
        long ppid = 0;
        if (!(stat >> pid_field >> comm >> state >> ppid) || (state == "Z" && ppid != ::getpid()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The pid a test script wrote to a file; -1 while it has not (completely).
inline pid_t pid_in_file(const std::string& path)
{
    std::ifstream in(path);
    long pid = -1;
    std::string rest;
    if (!(in >> pid) || !std::getline(in, rest) || pid <= 1)
        return -1;
    return static_cast<pid_t>(pid);
}

// Waits, with a generous bound, for a test script to write a pid to a file;
// -1 when it never does.
inline pid_t wait_for_pid(const std::string& path)
{
    for (int i = 0; i < 6000; ++i) {
        if (pid_t pid = pid_in_file(path); pid > 1)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Waits, with a generous bound, until a process has become `program` (its
// exec done, so its new environment reads whole: while it execs, its
// environment reads empty). False when it never does.
inline bool runs_program_eventually(pid_t pid, const std::string& program)
{
    for (int i = 0; i < 6000; ++i) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string first;
        if (std::getline(cmdline, first, '\0') && first == program)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace testing_support
