#include "platform/beneath.h"

#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace beneath {

namespace {

std::atomic<bool> g_component_walk{false};
// Cleared once the kernel says it has no openat2.
std::atomic<bool> g_kernel_has_openat2{true};

std::unexpected<Error> refused_outside(int err = 0)
{
    return std::unexpected(Error{Error::Kind::Outside, err, std::string(outside)});
}

std::unexpected<Error> system_error(int err)
{
    return std::unexpected(Error{Error::Kind::System, err, std::strerror(err)});
}

std::unexpected<Error> os_error(int err)
{
    // A link met on the way (O_NOFOLLOW, RESOLVE_NO_SYMLINKS) or a way out
    // (RESOLVE_BENEATH) is the same refusal, whichever walk found it.
    if (err == ELOOP || err == EXDEV)
        return refused_outside(err);
    return system_error(err);
}

// The path's components, or none when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> components(std::string_view relative)
{
    if (!relative.empty() && relative.front() == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t end = std::min(relative.find('/', pos), relative.size());
        auto part = relative.substr(pos, end - pos);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        pos = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

// O_DIRECTORY | O_NOFOLLOW meeting a link says "not a directory"; the error
// then says which it really was (only the message depends on this look).
int refined(int dir, const std::vector<std::string>& parts, int err)
{
    if (err != ENOTDIR)
        return err;
    for (size_t i = 1; i <= parts.size(); ++i) {
        struct stat st { };
        if (::fstatat(dir, joined(parts, i).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (S_ISLNK(st.st_mode))
            return ELOOP;
        if (!S_ISDIR(st.st_mode))
            break;
    }
    return err;
}

// Opens `parts` beneath `dir`: every component but the last as a folder, the
// last with `flags` and `mode`. No component may be a link.
Result<Fd, Error> open_parts(int dir, const std::vector<std::string>& parts, int flags, mode_t mode)
{
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (parts.empty())
        return open_parts(dir, {"."}, flags, mode);
    if (!g_component_walk && g_kernel_has_openat2) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        auto path = joined(parts, parts.size());
        // The kernel answers EAGAIN when a rename raced the lookup; a
        // folder swapped without pause must not keep us here forever.
        for (int attempt = 0;; ++attempt) {
            long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
            if (fd >= 0)
                return Fd(static_cast<int>(fd));
            if ((errno == EINTR || errno == EAGAIN) && attempt < 100)
                continue;
            if (errno != ENOSYS)
                return os_error(refined(dir, parts, errno));
            g_kernel_has_openat2 = false;
            break;
        }
    }
    Fd current;
    int at = dir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return os_error(refined(dir, parts, errno));
        current = Fd(next);
        at = current.get();
    }
    int fd = ::openat(at, parts.back().c_str(), flags, mode);
    if (fd < 0)
        return os_error(refined(dir, parts, errno));
    return Fd(fd);
}

Result<std::vector<std::string>, Error> checked(std::string_view relative)
{
    auto parts = components(relative);
    if (!parts)
        return refused_outside();
    return *parts;
}

// The folder that holds the last component of `relative`, and that
// component's name; the folder's path is opened beneath `dir`.
struct Parent {
    Fd folder;
    std::string name;
};
Result<Parent, Error> parent_of(const Fd& dir, std::string_view relative)
{
    auto parts = TRY(checked(relative));
    if (parts.empty())
        return system_error(EISDIR);
    auto name = parts.back();
    parts.pop_back();
    auto folder = TRY(open_parts(dir.get(), parts, O_RDONLY | O_DIRECTORY, 0));
    return Parent{std::move(folder), std::move(name)};
}

// Up to `want` bytes of `file` from `at` into `into`: fewer only at its end.
Result<size_t> read_at(const Fd& file, char* into, size_t want, off_t at)
{
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(file.get(), into + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

Entry::Type type_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return Entry::Type::File;
    if (S_ISDIR(mode))
        return Entry::Type::Folder;
    if (S_ISLNK(mode))
        return Entry::Type::Link;
    return Entry::Type::Other;
}

} // namespace

Result<Fd> open_root(const std::filesystem::path& root)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(std::strerror(errno));
    return Fd(fd);
}

Result<Fd> open_dir(const Fd& dir, std::string_view relative)
{
    auto parts = TRY(checked(relative));
    return TRY(open_parts(dir.get(), parts, O_RDONLY | O_DIRECTORY, 0));
}

Result<Fd, Error> open_regular(const Fd& dir, std::string_view relative)
{
    // Non-blocking, so opening a pipe nobody writes to answers at once.
    auto parts = TRY(checked(relative));
    auto file = TRY(open_parts(dir.get(), parts, O_RDONLY | O_NONBLOCK, 0));
    struct stat st { };
    if (::fstat(file.get(), &st) != 0)
        return system_error(errno);
    if (S_ISDIR(st.st_mode))
        return system_error(EISDIR);
    if (!S_ISREG(st.st_mode))
        return system_error(EINVAL);
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

Result<std::string> read_all(const Fd& file)
{
    return fs::read_all(file.get());
}

Result<End> read_end(const Fd& file, size_t max_bytes)
{
    struct stat st { };
    if (::fstat(file.get(), &st) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(std::strerror(EINVAL));
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t want = std::min(size, max_bytes);
    const off_t from = static_cast<off_t>(size - want);
    End end{std::string(want, '\0'), from == 0};
    auto got = TRY(read_at(file, end.bytes.data(), want, from));
    end.bytes.resize(got);
    return end;
}

Result<std::string> read_start(const Fd& file, size_t max_bytes)
{
    std::string bytes(max_bytes, '\0');
    auto got = TRY(read_at(file, bytes.data(), max_bytes, 0));
    bytes.resize(got);
    return bytes;
}

Result<void> truncate(const Fd& dir, std::string_view relative)
{
    auto parts = TRY(checked(relative));
    // O_NONBLOCK: a pipe planted at the name must not hang the caller.
    auto file = open_parts(dir.get(), parts, O_WRONLY | O_NONBLOCK, 0);
    if (!file) {
        // Missing, a link, or a pipe nobody reads: no file to empty.
        int code = file.error().code;
        if (code == ENOENT || code == ELOOP || code == EXDEV || code == ENXIO)
            return {};
        return fail(std::move(file.error().message));
    }
    struct stat st { };
    if (::fstat(file->get(), &st) != 0)
        return fail(std::strerror(errno));
    if (S_ISREG(st.st_mode) && ::ftruncate(file->get(), 0) != 0)
        return fail(std::strerror(errno));
    return {};
}

Result<void, Error> create_new(const Fd& dir, std::string_view relative, mode_t mode)
{
    auto parts = TRY(checked(relative));
    TRY(open_parts(dir.get(), parts, O_WRONLY | O_CREAT | O_EXCL, mode));
    return {};
}

Result<void, Error> write_atomic(const Fd& dir, std::string_view relative, std::string_view content,
                                 std::optional<mode_t> mode)
{
    auto parent = TRY(parent_of(dir, relative));
    auto written = fs::write_atomic_at(parent.folder.get(), parent.name, content, mode);
    if (!written)
        return std::unexpected(Error{Error::Kind::System, 0, std::move(written.error())});
    return {};
}

Result<Fd> make_dirs(const Fd& dir, std::string_view relative)
{
    auto parts = TRY(checked(relative));
    Fd current = TRY(open_parts(dir.get(), {}, O_RDONLY | O_DIRECTORY, 0));
    for (const auto& part : parts) {
        if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return os_error(errno);
        current = TRY(open_parts(current.get(), {part}, O_RDONLY | O_DIRECTORY, 0));
    }
    return current;
}

Result<std::vector<Entry>> list(const Fd& dir, std::string_view relative)
{
    auto folder = TRY(open_dir(dir, relative));
    // closedir closes the descriptor it was given.
    int raw = ::dup(folder.get());
    if (raw < 0)
        return fail(std::strerror(errno));
    DIR* stream = ::fdopendir(raw);
    if (!stream) {
        int err = errno;
        ::close(raw);
        return fail(std::strerror(err));
    }
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* e = ::readdir(stream)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        Entry entry{std::string(name), Entry::Type::Other};
        struct stat st { };
        if (::fstatat(folder.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entry.type = type_of_mode(st.st_mode);
        entries.push_back(std::move(entry));
        errno = 0;
    }
    int err = errno;
    ::closedir(stream);
    if (err != 0)
        return fail(std::strerror(err));
    return entries;
}

std::optional<Entry::Type> type_of(const Fd& dir, std::string_view relative)
{
    auto parent = parent_of(dir, relative);
    struct stat st { };
    if (!parent || ::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return type_of_mode(st.st_mode);
}

Result<void> remove_file(const Fd& dir, std::string_view relative)
{
    auto parent = TRY(parent_of(dir, relative));
    if (::unlinkat(parent.folder.get(), parent.name.c_str(), 0) != 0)
        return fail(std::strerror(errno));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& root, std::string_view relative)
{
    auto dir = TRY(open_root(root));
    auto file = TRY(open_regular(dir, relative));
    return read_all(file);
}

namespace {

bool is_lead(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
}

// What a file longer than the limit gets: a refusal before anything is
// read, or its end.
enum class Longer { Refused, Tail };

std::unexpected<Error> refused_as_too_large(size_t max_bytes)
{
    return std::unexpected(
        Error{Error::Kind::System, EFBIG, std::string(too_large) + std::to_string(max_bytes) + " bytes."});
}

// A file of a folder others write, opened: none when nothing stands there.
Result<std::optional<Fd>, Error> open_if_there(const Fd& dir, std::string_view relative)
{
    auto file = open_regular(dir, relative);
    if (!file && file.error().code == ENOENT)
        return std::optional<Fd>();
    if (!file && file.error().code == EINVAL)
        return std::unexpected(Error{Error::Kind::System, EINVAL, std::string(not_regular)});
    if (!file)
        return std::unexpected(std::move(file.error()));
    return std::optional<Fd>(std::move(*file));
}

// A file of a folder others write, opened and read up to its last
// `max_bytes`: none when nothing stands there.
Result<std::optional<End>, Error> read_up_to(const Fd& dir, std::string_view relative, size_t max_bytes,
                                             Content content, Longer longer)
{
    auto file = TRY(open_if_there(dir, relative));
    if (!file)
        return std::optional<End>();
    struct stat st { };
    if (longer == Longer::Refused && ::fstat(file->get(), &st) == 0 && static_cast<size_t>(st.st_size) > max_bytes)
        return refused_as_too_large(max_bytes);
    // At most what the file held when it was opened: one that grows
    // meanwhile cannot take the read past the limit.
    auto read = read_end(*file, max_bytes);
    if (!read)
        return std::unexpected(Error{Error::Kind::System, 0, std::move(read.error())});
    if (longer == Longer::Refused && !read->whole)
        return refused_as_too_large(max_bytes);
    if (content == Content::Text) {
        if (!read->whole) {
            size_t start = 0;
            while (start < read->bytes.size() && start < 3 && !is_lead(read->bytes[start]))
                ++start;
            read->bytes.erase(0, start);
        }
        if (!utf8::valid(read->bytes))
            return std::unexpected(Error{Error::Kind::System, EILSEQ, std::string(not_text)});
    }
    return std::optional<End>(std::move(*read));
}

// The folder `root`, none when it does not exist.
Result<std::optional<Fd>, Error> open_root_if_there(const std::filesystem::path& root)
{
    int opened = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT)
        return std::optional<Fd>();
    if (opened < 0)
        return system_error(errno);
    return std::optional<Fd>(Fd(opened));
}

} // namespace

Result<std::optional<std::string>, Error> read_small(const Fd& dir, std::string_view relative, size_t max_bytes,
                                                     Content content)
{
    auto read = TRY(read_up_to(dir, relative, max_bytes, content, Longer::Refused));
    if (!read)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(read->bytes));
}

Result<std::optional<std::string>, Error> read_small(const std::filesystem::path& root, std::string_view relative,
                                                     size_t max_bytes, Content content)
{
    auto dir = TRY(open_root_if_there(root));
    if (!dir)
        return std::optional<std::string>();
    return read_small(*dir, relative, max_bytes, content);
}

Result<std::optional<Opened>, Error> open_small(const Fd& dir, std::string_view relative, size_t max_bytes)
{
    auto file = TRY(open_if_there(dir, relative));
    if (!file)
        return std::optional<Opened>();
    struct stat st { };
    if (::fstat(file->get(), &st) != 0)
        return system_error(errno);
    const auto size = static_cast<size_t>(st.st_size);
    if (size > max_bytes)
        return refused_as_too_large(max_bytes);
    return std::optional<Opened>(Opened{std::move(*file), size});
}

Result<std::optional<Opened>, Error> open_small(const std::filesystem::path& root, std::string_view relative,
                                                size_t max_bytes)
{
    auto dir = TRY(open_root_if_there(root));
    if (!dir)
        return std::optional<Opened>();
    return open_small(*dir, relative, max_bytes);
}

Result<void> append_base64(const Opened& opened, std::string& out)
{
    out.reserve(out.size() + base64::room(opened.size));
    // Whole groups of three bytes until the last part, so the parts' texts
    // join into the text of the whole.
    constexpr size_t part = 3u << 14;
    std::string bytes(std::min(part, opened.size), '\0');
    size_t done = 0;
    while (done < opened.size) {
        const size_t want = std::min(part, opened.size - done);
        auto got = TRY(read_at(opened.file, bytes.data(), want, static_cast<off_t>(done)));
        base64::append(out, std::string_view(bytes).substr(0, got));
        done += got;
        if (got < want)
            break; // it shrank
    }
    return {};
}

Result<std::optional<End>, Error> read_tail(const std::filesystem::path& root, std::string_view relative,
                                            size_t max_bytes, Content content)
{
    auto dir = TRY(open_root_if_there(root));
    if (!dir)
        return std::optional<End>();
    return read_up_to(*dir, relative, max_bytes, content, Longer::Tail);
}

std::string not_read(std::string_view relative, const Error& error)
{
    // The agent names the files: a name that is not UTF-8 must still make a
    // message that can be sent as JSON.
    return std::string(cant_read) + utf8::lossy(relative) + std::string(in_workspace) + error.message;
}

Result<void> write_file(const std::filesystem::path& root, std::string_view relative, std::string_view content,
                        std::optional<mode_t> mode)
{
    auto dir = TRY(open_root(root));
    TRY(write_atomic(dir, relative, content, mode));
    return {};
}

void force_component_walk(bool on)
{
    g_component_walk = on;
}

} // namespace beneath
