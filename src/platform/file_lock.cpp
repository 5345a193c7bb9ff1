#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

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

// The whole lock file, taken for writing, waiting for another holder.
bool lock_across_processes(int fd)
{
    struct flock whole { };
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLKW, &whole) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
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
    m_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (m_fd >= 0 && !lock_across_processes(m_fd)) {
        ::close(m_fd);
        m_fd = -1;
    }
}

Guard::~Guard()
{
    // Closing the descriptor releases its lock.
    if (m_fd >= 0)
        ::close(m_fd);
    m_entry->mutex.unlock();
}

InstanceShare::InstanceShare(const std::filesystem::path& path)
{
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (m_fd >= 0)
        while (::flock(m_fd, LOCK_SH) != 0 && errno == EINTR) { }
}

InstanceShare::~InstanceShare()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool InstanceShare::when_alone(const std::function<void()>& alone_then)
{
    if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    alone_then();
    while (::flock(m_fd, LOCK_SH) != 0 && errno == EINTR) { }
    return true;
}

} // namespace file_lock
