#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

// A folder under an unguessable name, private (mode 0700, made by mkdtemp)
// unless asked otherwise, that is removed with everything in it when its
// owner goes, unless kept or published.
namespace temp_dir {

class Folder {
public:
    // The mode of a folder that is built here and then published: the usual
    // bits, less the umask.
    static constexpr mode_t usual_mode = 0777;

    // A folder named "{prefix}XXXXXX" (six letters and digits) in `parent`;
    // by default in the system's temporary folder. Any mode but 0700 is
    // given to mkdir, so the umask applies as to every new folder and the
    // folder has its final mode from the start: nothing is changed, and no
    // umask read, before it is published.
    static Result<Folder> make(std::string_view prefix = "tallox-", const std::filesystem::path& parent = {},
                               mode_t mode = 0700);

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

    // The folder stays where it is (for example, after it was renamed into
    // place); the caller owns it from now on.
    std::filesystem::path keep();

    // Renames the folder to `dest` unless something is there already, in
    // one step (renameat2 with RENAME_NOREPLACE), so a name once taken stays
    // its owner's. True when it moved: `dest` is then the caller's and this
    // owns nothing. False when `dest` was taken: this still owns the folder.
    Result<bool> publish(const std::filesystem::path& dest);

private:
    explicit Folder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    void remove();

    std::filesystem::path m_path;
};

} // namespace temp_dir
