#include "platform/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace temp_dir {

Result<Folder> Folder::make(std::string_view prefix, const std::filesystem::path& parent)
{
    std::filesystem::path base = parent;
    if (base.empty()) {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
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
    auto path = std::move(m_path);
    m_path.clear();
    return path;
}

void Folder::remove()
{
    if (m_path.empty())
        return;
    // remove_all removes links themselves, never what they point at.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
}

} // namespace temp_dir
