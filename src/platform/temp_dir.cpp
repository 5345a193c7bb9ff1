/*
 * Makes folders under random names and owns each one until it is removed, kept or published. make
 * uses mkdtemp for the default mode 0700 and its own mkdir loop for any other mode. The owned path
 * is the only state, and an empty path means nothing is owned. keep, publish, the moves and remove
 * all clear it, so the destructor removes only what is still owned.
 */
#include "platform/temp_dir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

namespace temp_dir {

namespace {

// Six letters and digits, as mkdtemp picks them.
std::string random_letters()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // sizeof counts the closing NUL, so the 62 characters take indices 0 to 63 - 2 = 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string out(6, '\0');
    for (char& c : out)
        c = alphabet[pick(gen)];
    return out;
}

// mkdtemp with a mode of the caller's.
Result<std::filesystem::path> make_with_mode(const std::string& stem, mode_t mode)
{
    // Only a name that already exists is retried, at most 100 times. Any other mkdir error ends
    // the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = stem + random_letters();
        if (::mkdir(path.c_str(), mode) == 0)
            return std::filesystem::path(path);
        if (errno != EEXIST)
            return fail(std::strerror(errno));
    }
    return fail(std::strerror(EEXIST));
}

} // namespace

Result<Folder> Folder::make(std::string_view prefix, const std::filesystem::path& parent, mode_t mode)
{
    std::filesystem::path base = parent;
    // With no parent given, the system's temporary folder is used, or /tmp when it cannot be
    // found.
    if (base.empty()) {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
    }
    // 0700 takes the mkdtemp path. Any other mode goes to mkdir so the umask applies to it.
    if (mode != 0700) {
        auto made = TRY(make_with_mode((base / prefix).string(), mode));
        return Folder(std::move(made));
    }
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return fail(std::strerror(errno));
    return Folder(std::filesystem::path(pattern));
}

Folder::Folder(Folder&& other) noexcept
    : m_path(std::move(other.m_path))
{
    other.m_path.clear();
}

Folder& Folder::operator=(Folder&& other) noexcept
{
    // Without this check a self-move would remove the very folder it is about to hold.
    if (this != &other) {
        remove();
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

Folder::~Folder()
{
    remove();
}

std::filesystem::path Folder::keep()
{
    // A moved-from path is not promised to be empty, so it is cleared to stop the destructor
    // removing the folder.
    auto path = std::move(m_path);
    m_path.clear();
    return path;
}

Result<bool> Folder::publish(const std::filesystem::path& dest)
{
    if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
        m_path.clear();
        return true;
    }
    // The name is taken, so this Folder still owns its folder and removes it later.
    if (errno == EEXIST)
        return false;
    return fail(std::strerror(errno));
}

void Folder::remove()
{
    if (m_path.empty())
        return;
    // remove_all removes links themselves, never what they point at.
    std::error_code ec;
    // Errors are ignored and the path is cleared anyway, so a failed removal is never retried.
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
}

} // namespace temp_dir
