#pragma once

#include "platform/result.h"

#include <filesystem>
#include <string_view>

// A private folder (mode 0700, made by mkdtemp under an unguessable name)
// that is removed with everything in it when its owner goes, unless kept.
namespace temp_dir {

class TempDir {
public:
    // A folder named "{prefix}XXXXXX" in `parent`; by default in the
    // system's temporary folder.
    static Result<TempDir> make(std::string_view prefix = "tallox-", const std::filesystem::path& parent = {});

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

    // The folder stays where it is (for example, after it was renamed into
    // place); the caller owns it from now on.
    std::filesystem::path keep();

private:
    explicit TempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove();

    std::filesystem::path m_path;
};

} // namespace temp_dir
