#pragma once

#include "platform/clocks.h"
#include "platform/fd.h"
#include "platform/result.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// One lock per stored file, shared by every thread of the process and by
// every process on the same data folder. A read-modify-write of a stored file
// (read, change, write_atomic) holds it from the read to the rename, so two
// commands changing the same file at once never lose each other's change,
// whichever process runs them. Hold it only around file work: never across a
// web request, an agent run or a build.
//
// Within the process a mutex per file orders the threads; across processes
// the holder also has an open-file-description lock (F_OFD_SETLKW) on the
// lock file beside it, ".NAME.lock", made on first use and left in place (a
// lock file that is removed while held would let a newcomer lock another
// file of the same name). When the lock file cannot be made (a folder that
// does not exist or is not writable) only the process's own lock is taken:
// the write that follows fails there anyway.
//
// Two paths name the same lock when they name the same file: the folder part
// is resolved (links followed), so "a/../b/x.json" and "b/x.json" agree.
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
    fd::Fd m_fd; // the lock file, locked while held; none without one
};

// The lock file's name for a stored file's name.
std::string lock_name(const std::string& file_name);

// A share of a file that every live process on the same folder holds for
// its whole life, used at start-up to tell whether another process works
// there. The share is an open-file-description read lock (F_OFD_SETLKW):
// unlike flock, whose failed upgrade drops the shared lock on Linux, a
// refused upgrade leaves it held, so no process ever works unshared. One
// share per file in a process: two would see each other as another process.
class InstanceShare {
public:
    // Opens (making it) the file at `path` and takes a shared lock on it,
    // waiting while another process holds it alone.
    explicit InstanceShare(const std::filesystem::path& path);
    ~InstanceShare();
    InstanceShare(const InstanceShare&) = delete;
    InstanceShare& operator=(const InstanceShare&) = delete;
    // True, holding it alone for the moment, when no other process shares it;
    // `alone_then` runs while it is held alone, then the share is taken again.
    bool when_alone(const std::function<void()>& alone_then);

private:
    fd::Fd m_fd;
};

// An exclusive lock on a lock file of its own, for every process on the
// folder, held across a step that may take a while but has a bound of its
// own (a keychain run): a waiter tries again until `deadline` on the clock
// rather than blocking, so a holder that hangs costs it one bounded wait.
// It does not order the threads of one process (the caller does that first:
// two descriptions of one file in one process refuse each other). The lock
// file is made on first use and left in place, as Guard's; when it cannot be
// made (a folder that does not exist) nothing is locked and held() is true,
// since the file work that follows fails there anyway.
class BoundedLock {
public:
    // `waiting` runs once, when the first try finds another holder.
    BoundedLock(const std::filesystem::path& lock_file, clocks::TimePoint deadline,
                const std::function<void()>& waiting = {});
    ~BoundedLock();
    BoundedLock(const BoundedLock&) = delete;
    BoundedLock& operator=(const BoundedLock&) = delete;

    // Whether it is held (or there was nothing to lock); false once the
    // deadline passed with another holder.
    bool held() const { return m_held; }

private:
    fd::Fd m_fd; // the lock file, locked while held
    bool m_held = false;
};

// Locks of single bytes of one lock file, for locks that may be held across
// a web request and so are never waited for without a bound. Each open is a
// holder of its own: its locks conflict with every other holder's, in this
// process or another, and all go when it is closed or its process ends
// (open-file-description locks). A byte past the file's end locks as well
// as any. One holder is used by one thread at a time.
class ByteLocks {
public:
    // Opens the lock file at `path`, making it when missing (its folder must
    // exist); left in place, as Guard's are.
    static Result<ByteLocks> open(const std::filesystem::path& path);

    // Locks byte `at` for this holder alone, asking again every few
    // milliseconds until `deadline` (platform/clocks.h). False when another
    // holder still had it then; a deadline already past asks once.
    Result<bool> lock(off_t at, clocks::TimePoint deadline);
    // Whether another holder has byte `at` locked right now.
    Result<bool> held_elsewhere(off_t at) const;
    // Waits until no other holder has byte `at` locked, asking again every
    // few milliseconds until `deadline`. False when one still had it then.
    Result<bool> wait_free(off_t at, clocks::TimePoint deadline) const;

    // The byte at or past `first` that stands for `name`, chosen by its hash,
    // so one holder may lock many names at once. Two names rarely share a
    // byte; when they do, one only waits on the other.
    static off_t byte_for(std::string_view name, off_t first);

private:
    explicit ByteLocks(fd::Fd fd);
    fd::Fd m_fd;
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
