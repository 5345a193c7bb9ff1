/*
 * Installs a fetched package over an installed application folder, and at start clears what
 * earlier updates left beside it. `install` checks the installed folder's marker, takes an
 * exclusive lock file beside it and makes a private staging folder. `stage_and_swap` then fetches
 * the package into that folder, checks the signature's comment, unpacks, checks the result and
 * swaps it with the installed folder in one rename. A failed step removes the staging folder,
 * while a successful swap leaves the old copy in it for `sweep`. Each step touching the disk goes
 * through a virtual `Disk` method whose real form uses plain POSIX calls.
 */
#include "platform/update_install.h"

#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/json.h"
#include "platform/temp_dir.h"
#include "platform/unzip.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace update {

namespace {

namespace stdfs = std::filesystem;

// Far above any real release, so a package cannot fill the disk.
constexpr uint64_t max_unpacked_bytes = uint64_t(4) << 30;

// Must run right after the failing call, before anything else can change errno.
Result<void> errno_failure()
{
    return fail(std::strerror(errno));
}

// The flock goes with its descriptor.
class FileLock final : public Lock {
public:
    explicit FileLock(fd::Fd fd)
        : m_fd(std::move(fd))
    {
    }

private:
    // The object's only state; the flock lasts as long as this descriptor stays open.
    fd::Fd m_fd;
};

// For "/opt/App" this gives ".App.update-lock", placed in "/opt" by `install` and `sweep`.
std::string lock_name(const stdfs::path& installed)
{
    return "." + installed.filename().string() + ".update-lock";
}

// make_folder appends six characters, giving ".App.staging-XXXXXX"; `sweep` removes anything
// beginning with this prefix.
std::string staging_prefix(const stdfs::path& installed)
{
    return "." + installed.filename().string() + ".staging-";
}

// The marker's fields, when it is ours; `version` and `target` are checked
// only when given.
Result<void> check_marker(Disk& disk, const stdfs::path& folder, const Layout& layout, std::string_view version = {},
                          std::string_view target = {})
{
    auto text = TRY(disk.read_file(folder / layout.marker));
    auto marker = json_io::parse(text, [](const std::vector<std::string>&) { return true; });
    // A marker that does not parse, is not an object, or lacks the key or holds a non-string there
    // gives an empty string instead of throwing.
    auto field = [&](const char* key) -> std::string {
        if (!marker || !marker->is_object() || !marker->contains(key) || !(*marker)[key].is_string())
            return {};
        return (*marker)[key].get<std::string>();
    };
    if (field("identifier") != layout.identifier)
        return fail("the folder is not this application");
    if (!version.empty() && field("version") != version)
        return fail("the package is of another version");
    if (!target.empty() && field("target") != target)
        return fail("the package is for another platform");
    return {};
}

Result<void> check_unpacked(Disk& disk, const stdfs::path& root, const Layout& layout, const Offer& offer)
{
    TRY(check_marker(disk, root, layout, offer.version, offer.target));
    // `status` is lstat, so a link at the executable's path is not S_ISREG and is refused.
    auto exe = TRY(disk.status(root / layout.executable));
    if (!S_ISREG(exe.st_mode) || (exe.st_mode & S_IXUSR) == 0)
        return fail("the package holds no executable");
    auto resources = TRY(disk.status(root / layout.resources));
    if (!S_ISDIR(resources.st_mode))
        return fail("the package holds no resources");
    return {};
}

Result<void> stage_and_swap(Disk& disk, const stdfs::path& installed, const stdfs::path& staging, const Layout& layout,
                            const Offer& offer, const PublicKey& key, const Fetch& fetch)
{
    auto package = staging / "package.zip";
    TRY(fetch(package));
    auto comment = TRY(verify_file(package, offer.signature, key));
    // A genuine signature for another version or platform must not be
    // replayed here (no downgrade, no foreign build).
    if (comment != "version:" + offer.version + " target:" + offer.target)
        return fail("the signature names another release");
    auto unpacked = staging / "unpacked";
    auto top = TRY(disk.extract(package, unpacked));
    auto root = unpacked / top;
    TRY(check_unpacked(disk, root, layout, offer));
    auto old = TRY(disk.status(installed));
    if (!S_ISDIR(old.st_mode))
        return fail("the installed application is not a folder");
    // The new folder takes the installed folder's permission bits, so the swap does not change
    // them.
    TRY(disk.set_mode(root, old.st_mode & 07777));
    // The archive is removed before the swap, so no failure after the exchange can leave
    // `installed` half replaced.
    TRY(disk.remove_all(package));
    // After the exchange `root` holds the old copy, which stays inside the staging folder.
    return disk.exchange(root, installed);
}

} // namespace

Result<std::unique_ptr<Lock>> Disk::lock(const stdfs::path& file)
{
    // O_NOFOLLOW refuses a link at the lock's path; a missing file is created with mode 0600.
    fd::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return fail(std::strerror(errno));
    // LOCK_NB makes a held lock fail at once instead of waiting.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return fail(std::strerror(errno));
    return std::make_unique<FileLock>(std::move(fd));
}

Result<stdfs::path> Disk::make_folder(const stdfs::path& parent, std::string_view prefix)
{
    auto folder = TRY(temp_dir::Folder::make(prefix, parent));
    // The installer removes it itself (or leaves it for the next start).
    return folder.keep();
}

Result<std::string> Disk::extract(const stdfs::path& archive, const stdfs::path& into)
{
    // An empty `top` accepts any single top folder; the unpacked size is capped at 4 GiB.
    return unzip::extract_checked(archive, into,
                                  unzip::Options{.top = {}, .max_bytes = max_unpacked_bytes, .left_out = {}});
}

Result<std::string> Disk::read_file(const stdfs::path& file)
{
    // Not through a link, which a package could point anywhere.
    fd::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return fail(std::strerror(errno));
    // A marker is a few lines; anything larger is not one.
    constexpr size_t most = 65536;
    // Asking for one byte past the limit tells a 65,536-byte file, which passes, from a
    // 65,537-byte one, which fails.
    auto read = TRY(beneath::read_end(fd, most + 1));
    if (!read.whole || read.bytes.size() > most)
        return fail("the file is too large");
    return std::move(read.bytes);
}

Result<struct ::stat> Disk::status(const stdfs::path& path)
{
    struct ::stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return fail(std::strerror(errno));
    return st;
}

Result<void> Disk::set_mode(const stdfs::path& path, mode_t mode)
{
    if (::chmod(path.c_str(), mode) != 0)
        return errno_failure();
    return {};
}

Result<void> Disk::exchange(const stdfs::path& a, const stdfs::path& b)
{
    // Both paths must already exist; no moment occurs where `installed` is missing.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return errno_failure();
    return {};
}

Result<void> Disk::remove_all(const stdfs::path& path)
{
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

Disk& real_disk()
{
    // One instance, made on the first call and shared by every caller.
    static Disk disk;
    return disk;
}

Result<void> install(Disk& disk, const stdfs::path& installed, const Layout& layout, const Offer& offer,
                     const PublicKey& key, const Fetch& fetch)
{
    // The installed folder is checked before any lock, folder or request is made.
    TRY(check_marker(disk, installed, layout));
    auto parent = installed.parent_path();
    // `held` lives until return, so the lock covers staging and the swap.
    auto held = TRY(disk.lock(parent / lock_name(installed)));
    auto staging = TRY(disk.make_folder(parent, staging_prefix(installed)));
    auto done = stage_and_swap(disk, installed, staging, layout, offer, key, fetch);
    // After a swap the staging folder holds the old copy, which the running
    // process may still be using; the next start removes it.
    if (!done)
        (void)disk.remove_all(staging);
    return done;
}

void sweep(Disk& disk, const stdfs::path& installed, const Layout& layout)
{
    // Without our marker the parent is not known to be ours, so nothing beside it is removed.
    if (!check_marker(disk, installed, layout))
        return;
    auto parent = installed.parent_path();
    auto held = disk.lock(parent / lock_name(installed));
    // Another process holding the lock may be staging right now; its folder must not be removed.
    if (!held)
        return;
    auto prefix = staging_prefix(installed);
    std::error_code ec;
    // With the error_code form, an unreadable parent ends the loop instead of throwing.
    for (const auto& entry : stdfs::directory_iterator(parent, ec)) {
        if (entry.path().filename().string().starts_with(prefix))
            (void)disk.remove_all(entry.path());
    }
}

} // namespace update
