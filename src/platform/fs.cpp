#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace fs {

namespace {

std::string os_error(int err)
{
    return std::strerror(err);
}

// Closes the descriptor on every path out of a function.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closes now, reporting the error a late write failure shows up as.
    int close()
    {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

Result<void> write_all(int fd, std::string_view content)
{
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error(errno));
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::string random_suffix()
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::string out(8, 'x');
    for (auto& c : out)
        c = alphabet[pick(gen)];
    return out;
}

} // namespace

Result<std::string> read_all(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<std::string> read_file(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(os_error(errno));
    return read_all(fd.get());
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view content,
                          std::optional<mode_t> mode)
{
    auto folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return fail(os_error(errno));
    return write_atomic_at(dir.get(), path.filename().string(), content, mode);
}

Result<void> write_atomic_at(int dir_fd, const std::string& name, std::string_view content,
                             std::optional<mode_t> mode)
{
    // A hidden name beside the target, unique per attempt; O_EXCL makes sure
    // we never write through someone else's file or link.
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = "." + name + ".tmp-" + random_suffix();
        raw = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode.value_or(0666));
        if (raw < 0 && errno != EEXIST)
            return fail(os_error(errno));
    }
    if (raw < 0)
        return fail(os_error(EEXIST));
    Fd fd(raw);

    auto abandon = [&](std::string message) -> Result<void> {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail(std::move(message));
    };
    // The umask may have taken bits away; a requested mode is exact.
    if (mode && ::fchmod(fd.get(), *mode) != 0)
        return abandon(os_error(errno));
    if (auto written = write_all(fd.get(), content); !written)
        return abandon(written.error());
    if (::fsync(fd.get()) != 0)
        return abandon(os_error(errno));
    if (fd.close() != 0)
        return abandon(os_error(errno));
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
        return abandon(os_error(errno));
    return {};
}

} // namespace fs
