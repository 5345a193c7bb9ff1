#pragma once

#include "platform/result.h"
#include "platform/update_signature.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Installing a downloaded release over the installed application folder
// (the folder above the running executable's folder). Every step that
// touches the disk goes through `Disk`, so a test can make any one of them
// fail and see that the installed folder stays whole.
namespace update {

// How an installed application is laid out; the product names the parts.
struct Layout {
    // The file at its top that names it: a JSON object whose "identifier",
    // "version" and "target" are strings.
    std::string marker;
    std::string identifier; // the marker's identifier
    std::string executable; // "/"-separated, from the top
    std::string resources;  // the folder of its resources, from the top
};

// Held while an update stages, installs or sweeps; dropped on destruction.
class Lock {
public:
    virtual ~Lock() = default;
};

class Disk {
public:
    virtual ~Disk() = default;
    // An exclusive flock on `file` (made when missing), or a failure at once
    // when another process holds it.
    virtual Result<std::unique_ptr<Lock>> lock(const std::filesystem::path& file);
    // A private folder (mkdtemp) named `prefix` + six random characters.
    virtual Result<std::filesystem::path> make_folder(const std::filesystem::path& parent, std::string_view prefix);
    // The checked extraction; answers the archive's one top folder.
    virtual Result<std::string> extract(const std::filesystem::path& archive, const std::filesystem::path& into);
    virtual Result<std::string> read_file(const std::filesystem::path& file);
    // lstat: links are not followed.
    virtual Result<struct ::stat> status(const std::filesystem::path& path);
    virtual Result<void> set_mode(const std::filesystem::path& path, mode_t mode);
    // Swaps two paths in one step (renameat2 with RENAME_EXCHANGE).
    virtual Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b);
    virtual Result<void> remove_all(const std::filesystem::path& path);
};

// The disk as it is.
Disk& real_disk();

// What an installation is asked to put in place.
struct Offer {
    std::string version;
    std::string target;
    std::string signature; // the whole .minisig text
};

// Fetches the package into `file` (which does not exist yet).
using Fetch = std::function<Result<void>(const std::filesystem::path& file)>;

// Under the lock beside `installed`: fetches the package into a private
// staging folder beside it, verifies its signature with `key` (the trusted
// comment must name the offered version and target), extracts it, checks
// its marker, its executable and its resources as `layout` names them, and
// swaps it in for `installed` in one step. The old copy stays in the
// staging folder for `sweep` to remove at the next start. On any failure
// `installed` is as it was.
Result<void> install(Disk& disk, const std::filesystem::path& installed, const Layout& layout, const Offer& offer,
                     const PublicKey& key, const Fetch& fetch);

// At start: under the same lock, removes what earlier updates left beside
// `installed` (the old copy, staging folders that a killed run left). Does
// nothing unless `installed` carries the layout's marker, or while another
// process holds the lock.
void sweep(Disk& disk, const std::filesystem::path& installed, const Layout& layout);

} // namespace update
