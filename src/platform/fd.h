#pragma once

#include <unistd.h>

#include <utility>

// The one owner of a file descriptor.
namespace fd {

// Owns a descriptor and closes it once: when it goes, when another takes its
// place, or when close() is called. -1 owns nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(m_fd, -1); }
    void reset() { (void)close(); }
    // Closes now and answers close's result, which is where a late write
    // failure shows; 0 when nothing was owned.
    int close()
    {
        int fd = std::exchange(m_fd, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd = -1;
};

} // namespace fd
