/*
 * Whole-file reads, crash-safe writes, a recursive folder copy and reads from /dev/urandom, each
 * answering a Result that carries the system's error text. write_atomic opens the target's folder
 * and hands off to write_atomic_at. That function creates a hidden temporary named by
 * temporary_name and random_suffix, fills it with write_all, syncs it, closes it and renames it
 * over the target. Any failure after the temporary exists removes it again. is_temporary_name
 * recognises those hidden names so that leftovers can be found.
 */
#include "platform/fs.h"

#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace fs {

namespace {

constexpr std::string_view temporary_marker = ".tmp-";

std::string os_error(int err)
{
    return std::strerror(err);
}

using fd::Fd;

// write may accept fewer bytes than asked for, so a short write is not a failure. For example,
// with 10 bytes, if write takes 4, remove_prefix(4) leaves 6 for the next call; EINTR simply
// retries.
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

// sizeof counts the terminating NUL, so subtracting 2 gives 35, the last of the 36 letters and
// digits. Each thread has its own generator, so no locking is needed.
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

std::string temporary_name(std::string_view name, std::string_view suffix)
{
    return "." + std::string(name) + std::string(temporary_marker) + std::string(suffix);
}

bool is_temporary_name(std::string_view name)
{
    auto at = name.rfind(temporary_marker);
    // The at < 2 check requires at least one character between the leading dot and the marker. For
    // example, ".a.tmp-abc123" has its marker at 2 and the six-character suffix "abc123", so it
    // answers true. rfind takes the last marker, so a name that itself contains ".tmp-" still
    // splits at the real suffix.
    if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2)
        return false;
    auto suffix = name.substr(at + temporary_marker.size());
    // write_atomic's eight characters, mkdtemp's six.
    return (suffix.size() == 6 || suffix.size() == 8) && std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c));
           });
}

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

Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode)
{
    auto folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return fail(os_error(errno));
    return write_atomic_at(dir.get(), path.filename().string(), content, mode);
}

Result<void> write_atomic_at(int dir_fd, const std::string& name, std::string_view content, std::optional<mode_t> mode)
{
    // A hidden name beside the target, unique per attempt; O_EXCL makes sure
    // we never write through someone else's file or link.
    std::string temp;
    int raw = -1;
    // Only a name collision (EEXIST) tries a fresh name; any other error fails at once. After 100
    // collisions the answer is EEXIST's text.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = temporary_name(name, random_suffix());
        raw = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666));
        if (raw < 0 && errno != EEXIST)
            return fail(os_error(errno));
    }
    if (raw < 0)
        return fail(os_error(EEXIST));
    Fd fd(raw);

    // Removes the temporary so that a failure leaves neither a hidden file behind nor any change
    // to the target.
    auto abandon = [&](std::string message) -> Result<void> {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail(std::move(message));
    };
    // The umask may have taken bits away; a requested mode is exact.
    if (mode && ::fchmod(fd.get(), *mode) != 0)
        return abandon(os_error(errno));
    if (auto written = write_all(fd.get(), content); !written)
        return abandon(written.error());
    // fsync comes before the rename so the content is on disk before the name points at it; close
    // is checked too, because a late write failure shows there.
    if (::fsync(fd.get()) != 0)
        return abandon(os_error(errno));
    if (fd.close() != 0)
        return abandon(os_error(errno));
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
        return abandon(os_error(errno));
    return {};
}

Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst)
{
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::create_directories(dst, ec);
    if (ec)
        return fail(ec.message());
    stdfs::directory_iterator it(src, ec);
    // increment(ec) and the iterator's constructor set ec on failure. The loop then ends and the
    // check after it reports the error. status follows links.
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        auto target = dst / it->path().filename();
        auto status = stdfs::status(it->path(), ec);
        if (ec)
            return fail(ec.message());
        if (stdfs::is_directory(status)) {
            TRY(copy_dir_recursive(it->path(), target));
        } else if (!stdfs::copy_file(it->path(), target, stdfs::copy_options::overwrite_existing, ec)) {
            return fail(ec.message());
        }
    }
    if (ec)
        return fail(ec.message());
    return {};
}

Result<std::string> system_random(size_t count)
{
    Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(std::strerror(errno));
    std::string bytes(count, '\0');
    size_t got = 0;
    // A count of zero returns an empty string without reading. Short reads loop until count bytes
    // have arrived, and an end of file before then is a failure.
    while (got < count) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::strerror(errno));
        if (n == 0)
            return fail("unexpected end of file");
        got += size_t(n);
    }
    return bytes;
}

} // namespace fs
