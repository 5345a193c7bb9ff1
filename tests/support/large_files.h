#pragma once

// Huge files that cost no disk, and the process memory they must not cost.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace large_files {

// A sanitizer's shadow memory multiplies the peak; the main build checks it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_is_measured = false;
#else
constexpr bool memory_is_measured = true;
#endif

// The first bytes of a PNG of that size: as much as a listing looks at.
inline std::string png_head(uint32_t width, uint32_t height)
{
    std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            head.push_back(char((v >> shift) & 0xff));
    return head;
}

// A file of `size` bytes that takes no room on disk: `head` at its start and
// `tail` at its end, holes between.
inline void sparse_file(const std::filesystem::path& path, off_t size, const std::string& head = "",
                        const std::string& tail = "")
{
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size())) << path;
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - off_t(tail.size())), ssize_t(tail.size())) << path;
    ::close(fd);
}

// What sparse_file wrote, as a reader sees it.
inline std::string sparse_bytes(size_t size, const std::string& head = "", const std::string& tail = "")
{
    std::string bytes(size, '\0');
    bytes.replace(0, head.size(), head);
    bytes.replace(size - tail.size(), tail.size(), tail);
    return bytes;
}

// The most memory the process has held, in bytes (its VmHWM).
inline size_t peak_memory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) {
            std::istringstream in(line.substr(6));
            size_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
    return 0;
}

} // namespace large_files
