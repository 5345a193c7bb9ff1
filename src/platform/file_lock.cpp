#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace file_lock {

struct Guard::Entry {
    std::mutex mutex;
    std::string key;
};

namespace {

// Entries live while a guard holds or waits for them, so the table stays as
// small as the number of files being changed right now.
std::mutex g_table_mutex;
std::map<std::string, std::weak_ptr<Guard::Entry>>& table()
{
    static std::map<std::string, std::weak_ptr<Guard::Entry>> entries; // guarded by g_table_mutex
    return entries;
}

std::string key_of(const std::filesystem::path& file)
{
    std::error_code ec;
    auto absolute = std::filesystem::absolute(file, ec);
    if (ec)
        absolute = file;
    // The file itself may not exist yet; the folders above it decide.
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    return (ec ? absolute.lexically_normal() : canonical).string();
}

std::shared_ptr<Guard::Entry> entry_for(const std::string& key)
{
    std::lock_guard lock(g_table_mutex);
    auto& slot = table()[key];
    if (auto existing = slot.lock())
        return existing;
    // The deleter drops the table's slot with the last holder.
    auto made = std::shared_ptr<Guard::Entry>(new Guard::Entry, [](Guard::Entry* e) {
        {
            std::lock_guard lock(g_table_mutex);
            auto it = table().find(e->key);
            if (it != table().end() && it->second.expired())
                table().erase(it);
        }
        delete e;
    });
    made->key = key;
    slot = made;
    return made;
}

// fcntl's lock `command` on `range`, again when a signal cuts it short; on
// false errno says why.
bool set_lock(int fd, struct flock& range, int command)
{
    for (;;) {
        if (::fcntl(fd, command, &range) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Takes, changes or (F_OFD_SETLK) tries the lock of the whole file: F_WRLCK
// alone, F_RDLCK shared. A refused change leaves the lock held as it was.
bool lock_whole(int fd, short type, int command = F_OFD_SETLKW)
{
    struct flock whole { };
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return set_lock(fd, whole, command);
}

// Byte `at` alone, of the given type.
struct flock one_byte(off_t at, short type)
{
    struct flock byte { };
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = at;
    byte.l_len = 1;
    return byte;
}

// A lock another holder has: the answer to wait on, not a failure.
bool held_by_another(int err)
{
    return err == EAGAIN || err == EACCES;
}

constexpr auto poll_slice = std::chrono::milliseconds(10);

// Asks `ready` until it answers true or `deadline` passes, at least once;
// its first failure ends the wait and is the answer.
Result<bool> poll_until(clocks::TimePoint deadline, const std::function<Result<bool>()>& ready)
{
    Result<bool> last = ready();
    if (!last || *last)
        return last;
    const auto left = deadline - clocks::now();
    if (left <= clocks::Duration::zero())
        return false;
    clocks::sleep_unless(
        left,
        [&] {
            last = ready();
            return !last || *last;
        },
        poll_slice);
    return last;
}

std::string os_error(int err)
{
    return std::strerror(err);
}

} // namespace

std::string lock_name(const std::string& file_name)
{
    return "." + file_name + ".lock";
}

Guard::Guard(const std::filesystem::path& file)
    : m_entry(entry_for(key_of(file)))
{
    m_entry->mutex.lock();
    // The key is the resolved path, so every process agrees on the lock file.
    std::filesystem::path resolved(m_entry->key);
    auto lock_file = resolved.parent_path() / lock_name(resolved.filename().string());
    m_fd = fd::Fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (m_fd.get() >= 0 && !lock_whole(m_fd.get(), F_WRLCK))
        m_fd.reset();
}

Guard::~Guard()
{
    // Closing the descriptor releases its lock.
    m_fd.reset();
    m_entry->mutex.unlock();
}

BoundedLock::BoundedLock(const std::filesystem::path& lock_file, clocks::TimePoint deadline,
                         const std::function<void()>& waiting)
    : m_fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666))
{
    if (m_fd.get() < 0) {
        m_held = true;
        return;
    }
    bool told = false;
    auto taken = poll_until(deadline, [&]() -> Result<bool> {
        if (lock_whole(m_fd.get(), F_WRLCK, F_OFD_SETLK))
            return true;
        if (!held_by_another(errno))
            return fail(os_error(errno));
        if (!std::exchange(told, true) && waiting)
            waiting();
        return false;
    });
    // A file system without these locks: as if there were no file.
    m_held = !taken || *taken;
    if (!taken || !*taken)
        m_fd.reset();
}

BoundedLock::~BoundedLock() = default;

InstanceShare::InstanceShare(const std::filesystem::path& path)
    : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666))
{
    if (m_fd.get() >= 0 && !lock_whole(m_fd.get(), F_RDLCK))
        m_fd.reset();
}

InstanceShare::~InstanceShare() = default;

bool InstanceShare::when_alone(const std::function<void()>& alone_then)
{
    if (m_fd.get() < 0 || !lock_whole(m_fd.get(), F_WRLCK, F_OFD_SETLK))
        return false;
    alone_then();
    // Going back to a share is never refused: nothing else holds the file.
    lock_whole(m_fd.get(), F_RDLCK);
    return true;
}

ByteLocks::ByteLocks(fd::Fd fd)
    : m_fd(std::move(fd))
{
}

Result<ByteLocks> ByteLocks::open(const std::filesystem::path& path)
{
    fd::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0)
        return fail(os_error(errno));
    return ByteLocks(std::move(fd));
}

Result<bool> ByteLocks::lock(off_t at, clocks::TimePoint deadline)
{
    return poll_until(deadline, [&]() -> Result<bool> {
        struct flock byte = one_byte(at, F_WRLCK);
        if (set_lock(m_fd.get(), byte, F_OFD_SETLK))
            return true;
        if (held_by_another(errno))
            return false;
        return fail(os_error(errno));
    });
}

Result<bool> ByteLocks::held_elsewhere(off_t at) const
{
    struct flock byte = one_byte(at, F_WRLCK);
    if (!set_lock(m_fd.get(), byte, F_OFD_GETLK))
        return fail(os_error(errno));
    return byte.l_type != F_UNLCK;
}

Result<bool> ByteLocks::wait_free(off_t at, clocks::TimePoint deadline) const
{
    return poll_until(deadline, [&]() -> Result<bool> {
        bool held = TRY(held_elsewhere(at));
        return !held;
    });
}

off_t ByteLocks::byte_for(std::string_view name, off_t first)
{
    // FNV-1a: the same byte in every process and build, unlike std::hash.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Well inside off_t, so first + the byte never overflows.
    return first + off_t(hash >> 2);
}

} // namespace file_lock
