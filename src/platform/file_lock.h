#pragma once

#include <filesystem>
#include <memory>

// One lock per stored file, shared by every thread of the process. A
// read-modify-write of a stored file (read, change, write_atomic) holds it
// from the read to the rename, so two commands changing the same file at
// once never lose each other's change. Hold it only around file work: never
// across a web request, an agent run or a build.
//
// Two paths name the same lock when they name the same file: the folder part
// is resolved (links followed), so "a/../b/x.json" and "b/x.json" agree. The
// lock does not reach other processes.
namespace file_lock {

class Guard {
public:
    explicit Guard(const std::filesystem::path& file);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    struct Entry;

private:
    std::shared_ptr<Entry> m_entry;
};

// Changes `file` under its lock: `change()` runs while the lock is held and
// its answer is returned.
template <class Change>
auto with_lock(const std::filesystem::path& file, Change change)
{
    Guard guard(file);
    return change();
}

} // namespace file_lock
