#include "platform/file_lock.h"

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

} // namespace

Guard::Guard(const std::filesystem::path& file)
    : m_entry(entry_for(key_of(file)))
{
    m_entry->mutex.lock();
}

Guard::~Guard()
{
    m_entry->mutex.unlock();
}

} // namespace file_lock
