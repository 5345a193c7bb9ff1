#include "platform/unzip.h"

#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace unzip {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view not_a_zip = "The archive is not a zip file.";
constexpr std::string_view unsafe_entry = "The archive holds an entry that may not be unpacked.";
constexpr std::string_view too_large = "The archive is larger than allowed.";

constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t end64_locator_signature = 0x07064b50;
constexpr uint32_t end64_signature = 0x06064b50;
constexpr uint32_t entry_signature = 0x02014b50;
constexpr size_t end_size = 22;
constexpr size_t end64_locator_size = 20;
constexpr size_t end64_size = 56;
constexpr size_t entry_size = 46;
constexpr size_t max_comment = 0xffff;
// Far above what the entry limit needs; only keeps a lying header from
// making us read a huge directory.
constexpr uint64_t max_directory_bytes = uint64_t(256) << 20;

uint64_t read_le(const unsigned char* p, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;)
        value = (value << 8) | p[i];
    return value;
}

class File {
public:
    explicit File(int fd)
        : m_fd(fd)
    {
    }
    ~File()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool read_at(uint64_t offset, size_t length, std::string& into) const
    {
        into.resize(length);
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(m_fd, into.data() + done, length - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct Directory {
    uint64_t entries = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

Result<Directory> find_directory(const File& file, uint64_t file_size)
{
    if (file_size < end_size)
        return fail(std::string(not_a_zip));
    const uint64_t tail_size = std::min<uint64_t>(file_size, end_size + max_comment);
    const uint64_t tail_start = file_size - tail_size;
    std::string tail;
    if (!file.read_at(tail_start, size_t(tail_size), tail))
        return fail(std::string(not_a_zip));
    // The last signature whose comment length reaches exactly to the end.
    for (size_t at = size_t(tail_size - end_size) + 1; at-- > 0;) {
        const unsigned char* p = bytes(tail) + at;
        if (read_le(p, 4) != end_signature || at + end_size + read_le(p + 20, 2) != tail_size)
            continue;
        if (read_le(p + 4, 2) != 0 || read_le(p + 6, 2) != 0)
            return fail(std::string(not_a_zip)); // split over several disks
        Directory dir{read_le(p + 10, 2), read_le(p + 16, 4), read_le(p + 12, 4)};
        const bool wide = dir.entries == 0xffff || dir.offset == 0xffffffff || dir.size == 0xffffffff;
        if (!wide)
            return dir;
        const uint64_t end_at = tail_start + at;
        std::string locator;
        if (end_at < end64_locator_size || !file.read_at(end_at - end64_locator_size, end64_locator_size, locator)
            || read_le(bytes(locator), 4) != end64_locator_signature)
            return fail(std::string(not_a_zip));
        std::string record;
        if (!file.read_at(read_le(bytes(locator) + 8, 8), end64_size, record)
            || read_le(bytes(record), 4) != end64_signature)
            return fail(std::string(not_a_zip));
        return Directory{read_le(bytes(record) + 32, 8), read_le(bytes(record) + 48, 8),
                         read_le(bytes(record) + 40, 8)};
    }
    return fail(std::string(not_a_zip));
}

// The size an entry claims when its short field is full: the wide form in
// its extra field, where the uncompressed size comes first.
bool widen_size(std::string_view extra, uint64_t& uncompressed)
{
    while (extra.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
        const size_t id = read_le(p, 2);
        const size_t length = read_le(p + 2, 2);
        if (extra.size() < 4 + length)
            return false;
        if (id == 0x0001) {
            if (length < 8)
                return false;
            uncompressed = read_le(p + 4, 8);
            return true;
        }
        extra.remove_prefix(4 + length);
    }
    return false;
}

// Whether a name stays where it is unpacked; its first component goes to `top`.
bool safe_name(std::string_view name, std::string& top)
{
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        return false;
    if (name.back() == '/')
        name.remove_suffix(1);
    size_t components = 0;
    for (size_t start = 0;;) {
        const size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (components++ == 0)
            top = std::string(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return true;
}

enum class Kind { File, Folder, Other };

Kind kind_of(uint64_t made_by, uint64_t external, std::string_view name)
{
    const uint64_t host = made_by >> 8;
    const bool unix_mode = host == 3 || host == 19; // Unix, and macOS writers
    const mode_t mode = mode_t(external >> 16);
    if (unix_mode && (mode & S_IFMT) != 0) {
        if (S_ISREG(mode))
            return name.ends_with('/') ? Kind::Other : Kind::File;
        if (S_ISDIR(mode))
            return Kind::Folder;
        return Kind::Other;
    }
    return name.ends_with('/') ? Kind::Folder : Kind::File;
}

Result<std::string> check_entries(const File& file, uint64_t file_size, const Options& options)
{
    const Directory dir = TRY(find_directory(file, file_size));
    if (dir.entries > options.max_entries || dir.size > max_directory_bytes)
        return fail(std::string(too_large));
    if (dir.offset > file_size || dir.size > file_size - dir.offset)
        return fail(std::string(not_a_zip));
    std::string table;
    if (!file.read_at(dir.offset, size_t(dir.size), table))
        return fail(std::string(not_a_zip));

    std::string top = options.top;
    uint64_t total = 0;
    size_t at = 0;
    for (uint64_t i = 0; i < dir.entries; ++i) {
        if (table.size() - at < entry_size || read_le(bytes(table) + at, 4) != entry_signature)
            return fail(std::string(not_a_zip));
        const unsigned char* p = bytes(table) + at;
        const size_t name_length = read_le(p + 28, 2);
        const size_t extra_length = read_le(p + 30, 2);
        const size_t comment_length = read_le(p + 32, 2);
        if (table.size() - at - entry_size < name_length + extra_length + comment_length)
            return fail(std::string(not_a_zip));
        const std::string_view name(table.data() + at + entry_size, name_length);
        const std::string_view extra(table.data() + at + entry_size + name_length, extra_length);
        at += entry_size + name_length + extra_length + comment_length;

        if (read_le(p + 8, 2) & 0x1) // encrypted: unzip would ask for a password
            return fail(std::string(unsafe_entry));
        std::string first;
        if (!safe_name(name, first) || kind_of(read_le(p + 4, 2), read_le(p + 38, 4), name) == Kind::Other)
            return fail(std::string(unsafe_entry));
        if (top.empty())
            top = first;
        // Every entry lies inside the top folder, never is it.
        if (first != top || (name.find('/') == std::string_view::npos))
            return fail(std::string(unsafe_entry));

        uint64_t size = read_le(p + 24, 4);
        if (size == 0xffffffff && !widen_size(extra, size))
            return fail(std::string(not_a_zip));
        if (size > options.max_bytes - total)
            return fail(std::string(too_large));
        total += size;
    }
    if (top.empty() || dir.entries == 0)
        return fail(std::string(not_a_zip));
    return top;
}

// What actually landed, looked at without following anything.
Result<void> check_unpacked(const stdfs::path& into, const std::string& top, const Options& options)
{
    std::error_code ec;
    auto it = stdfs::directory_iterator(into, ec);
    if (ec)
        return fail(ec.message());
    for (const auto& child : it) {
        if (child.path().filename() != top)
            return fail(std::string(unsafe_entry));
    }
    uint64_t total = 0;
    size_t count = 0;
    for (auto walk = stdfs::recursive_directory_iterator(into, ec);
         !ec && walk != stdfs::recursive_directory_iterator(); walk.increment(ec)) {
        struct stat st { };
        if (::lstat(walk->path().c_str(), &st) != 0)
            return fail(std::strerror(errno));
        if (S_ISREG(st.st_mode)) {
            if (++count > options.max_entries || uint64_t(st.st_size) > options.max_bytes - total)
                return fail(std::string(too_large));
            total += uint64_t(st.st_size);
        } else if (!S_ISDIR(st.st_mode)) {
            return fail(std::string(unsafe_entry));
        }
    }
    if (ec)
        return fail(ec.message());
    return {};
}

} // namespace

Result<std::string> extract_checked(const stdfs::path& archive, const stdfs::path& into, const Options& options)
{
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(std::strerror(errno));
    const File file(fd);
    struct stat st { };
    if (::fstat(file.fd(), &st) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(std::string(not_a_zip));
    const std::string top = TRY(check_entries(file, uint64_t(st.st_size), options));

    if (::mkdir(into.c_str(), 0700) != 0)
        return fail(std::strerror(errno));
    auto unpacked = [&]() -> Result<void> {
        // unzip reads a name starting with "-" as an option.
        auto plain = [](const stdfs::path& p) { return (p.is_absolute() ? p : stdfs::path(".") / p).string(); };
        const auto out = TRY(process::run({"unzip", "-qq", "-o", plain(archive), "-d", plain(into)}));
        if (!out.success())
            return fail("unzip failed");
        return check_unpacked(into, top, options);
    }();
    if (!unpacked) {
        std::error_code ec;
        stdfs::remove_all(into, ec);
        return fail(unpacked.error());
    }
    return top;
}

} // namespace unzip
