#pragma once

#include "platform/result.h"

#include <filesystem>
#include <string_view>

// A private folder (mode 0700, made by mkdtemp under an unguessable name)
// that is removed with everything in it when its owner goes, unless kept.
namespace temp_dir {

class Folder {
public:
    // A folder named "{prefix}XXXXXX" in `parent`; by default in the
    // system's temporary folder.
    static Result<Folder> make(std::string_view prefix = "tallox-", const std::filesystem::path& parent = {});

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

private:
    explicit Folder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    void remove();

    std::filesystem::path m_path;
};

} // namespace temp_dir
