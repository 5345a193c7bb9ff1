/*
 * Unpacks a zip archive into a new folder only after checking its whole central directory, then
 * checks again what landed on disk. extract_checked drives the steps. find_directory locates the
 * end record and, when needed, its 64-bit form. check_entries vets every entry: its name, its
 * kind, its method, one shared top folder, counts and declared sizes, and duplicate names. unpack
 * writes files through beneath descriptors with O_EXCL and O_NOFOLLOW, while EntryWriter holds
 * each entry to its declared size and CRC. check_unpacked walks the result with lstat. A failure
 * after the target folder is made removes it entirely.
 */
#include "platform/unzip.h"

#include "platform/beneath.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace unzip {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view not_a_zip = "The archive is not a zip file.";
constexpr std::string_view unsafe_entry = "The archive holds an entry that may not be unpacked.";
constexpr std::string_view too_large = "The archive is larger than allowed.";
constexpr std::string_view damaged = "The archive is damaged.";

constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t end64_locator_signature = 0x07064b50;
constexpr uint32_t end64_signature = 0x06064b50;
constexpr uint32_t entry_signature = 0x02014b50;
constexpr uint32_t local_signature = 0x04034b50;
// The end record has 22 fixed bytes; a comment of up to max_comment bytes may follow it.
constexpr size_t end_size = 22;
constexpr size_t end64_locator_size = 20;
constexpr size_t end64_size = 56;
constexpr size_t entry_size = 46;
constexpr size_t local_size = 30;
constexpr size_t max_comment = 0xffff;
// Far above what the entry limit needs; only keeps a lying header from
// making us read a huge directory.
constexpr uint64_t max_directory_bytes = uint64_t(256) << 20;

// Little-endian: the highest byte is read first and shifted down, so the bytes {0x34, 0x12} with
// bytes 2 give 0x1234.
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

    // Succeeds only when all `length` bytes were read. Reaching end of file (pread returns 0) or
    // an error gives false. EINTR is retried.
    bool read_at(uint64_t offset, size_t length, std::string& into) const
    {
        into.resize(length);
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(m_fd.get(), into.data() + done, length - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    int fd() const { return m_fd.get(); }

private:
    fd::Fd m_fd;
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
    // The tail is just large enough to hold an end record followed by the longest comment. A
    // smaller file is read whole.
    const uint64_t tail_size = std::min<uint64_t>(file_size, end_size + max_comment);
    const uint64_t tail_start = file_size - tail_size;
    std::string tail;
    if (!file.read_at(tail_start, size_t(tail_size), tail))
        return fail(std::string(not_a_zip));
    // The last signature whose comment length reaches exactly to the end.
    for (size_t at = size_t(tail_size - end_size) + 1; at-- > 0;) {
        // Scans backwards from the last place a record can start. For a 100-byte file with no
        // comment, at starts at 78, and 78 + 22 + 0 == 100 matches. A signature that appears
        // inside a comment fails this length test.
        const unsigned char* p = bytes(tail) + at;
        if (read_le(p, 4) != end_signature || at + end_size + read_le(p + 20, 2) != tail_size)
            continue;
        // A nonzero disk number means the archive spans several disks, which is refused.
        if (read_le(p + 4, 2) != 0 || read_le(p + 6, 2) != 0)
            return fail(std::string(not_a_zip)); // split over several disks
        // The fields are read in the order the struct declares them: entry count at +10, directory
        // offset at +16, directory size at +12.
        Directory dir{read_le(p + 10, 2), read_le(p + 16, 4), read_le(p + 12, 4)};
        // A field at its all-ones maximum means the real value is stored in the 64-bit end record.
        const bool wide = dir.entries == 0xffff || dir.offset == 0xffffffff || dir.size == 0xffffffff;
        if (!wide)
            return dir;
        const uint64_t end_at = tail_start + at;
        std::string locator;
        // The 20-byte locator sits right before the end record, and the 8 bytes at its +8 give the
        // 64-bit record's offset.
        if (end_at < end64_locator_size || !file.read_at(end_at - end64_locator_size, end64_locator_size, locator)
            || read_le(bytes(locator), 4) != end64_locator_signature)
            return fail(std::string(not_a_zip));
        std::string record;
        if (!file.read_at(read_le(bytes(locator) + 8, 8), end64_size, record)
            || read_le(bytes(record), 4) != end64_signature)
            return fail(std::string(not_a_zip));
        // The entry count, offset and size are at +32, +48 and +40 of the 64-bit record.
        return Directory{read_le(bytes(record) + 32, 8), read_le(bytes(record) + 48, 8),
                         read_le(bytes(record) + 40, 8)};
    }
    return fail(std::string(not_a_zip));
}

// An entry as the central directory describes it.
struct Declared {
    std::string name;
    bool folder = false;
    // Taken from the upper 16 bits of the entry's external attributes.
    mode_t mode = 0; // the Unix mode bits, 0 when the writer gave none
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0; // of its local header
};

// Fills the wide forms of the fields whose short form is full from the
// entry's extra field, where they come in this order.
bool widen(std::string_view extra, Declared& entry)
{
    // Only a field whose short form is 0xffffffff is read from the extra field with id 0x0001.
    // Fields that are present come in this order: size, compressed size, offset.
    const bool wide_size = entry.size == 0xffffffff;
    const bool wide_compressed = entry.compressed == 0xffffffff;
    const bool wide_offset = entry.offset == 0xffffffff;
    if (!wide_size && !wide_compressed && !wide_offset)
        return true;
    while (extra.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
        const size_t id = read_le(p, 2);
        const size_t length = read_le(p + 2, 2);
        // A sub-field whose stated length runs past the extra data makes the entry malformed.
        if (extra.size() < 4 + length)
            return false;
        if (id == 0x0001) {
            size_t at = 4;
            for (auto [wide, field] : {std::pair{wide_size, &entry.size}, std::pair{wide_compressed, &entry.compressed},
                                       std::pair{wide_offset, &entry.offset}}) {
                if (!wide)
                    continue;
                // Each wide field needs 8 bytes. With only the offset wide, it is read from p + 4.
                if (at + 8 > 4 + length)
                    return false;
                *field = read_le(p + at, 8);
                at += 8;
            }
            return true;
        }
        extra.remove_prefix(4 + length);
    }
    // A wide field with no 0x0001 record to fill it is malformed.
    return false;
}

// Whether a name stays where it is unpacked; its first component goes to `top`.
bool safe_name(std::string_view name, std::string& top)
{
    // Refuses an empty name, an absolute path, a backslash and an embedded NUL before the parts
    // are split.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        return false;
    // Only one trailing slash is dropped. With "a//" an empty last part remains and is refused.
    if (name.back() == '/')
        name.remove_suffix(1);
    size_t components = 0;
    for (size_t start = 0;;) {
        const size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // Every part must be nonempty and neither "." nor "..", so "top/../x" and "top//x" fail.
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

// The mode bits are judged whoever made the entry: some unpackers honour
// them for writers other than Unix too, so a link stays a link however its
// maker is named.
Kind kind_of(mode_t mode, std::string_view name)
{
    // Type bits, when present, decide. A regular file whose name ends in '/' is contradictory and
    // counts as Other. Any type that is neither a file nor a folder, a link for example, is Other
    // and gets refused.
    if ((mode & S_IFMT) != 0) {
        if (S_ISREG(mode))
            return name.ends_with('/') ? Kind::Other : Kind::File;
        if (S_ISDIR(mode))
            return Kind::Folder;
        return Kind::Other;
    }
    // With no type bits, a trailing slash alone makes an entry a folder.
    return name.ends_with('/') ? Kind::Folder : Kind::File;
}

struct Listing {
    std::string top;
    std::vector<Declared> entries;
};

Result<Listing> check_entries(const File& file, uint64_t file_size, const Options& options)
{
    const Directory dir = TRY(find_directory(file, file_size));
    // The declared count and size are tested against the limits before the directory is read into
    // memory.
    if (dir.entries > options.max_entries || dir.size > max_directory_bytes)
        return fail(std::string(too_large));
    // The offset is tested first so that file_size - dir.offset cannot wrap.
    if (dir.offset > file_size || dir.size > file_size - dir.offset)
        return fail(std::string(not_a_zip));
    std::string table;
    if (!file.read_at(dir.offset, size_t(dir.size), table))
        return fail(std::string(not_a_zip));

    // A top name given in the options binds every entry to it. Otherwise the first entry's first
    // part becomes the top.
    Listing listing{options.top, {}};
    std::string& top = listing.top;
    std::set<std::string_view> names;
    uint64_t total = 0;
    size_t at = 0;
    for (uint64_t i = 0; i < dir.entries; ++i) {
        // at never passes table.size(), since it only advances after the lengths below were
        // checked, so this subtraction cannot wrap.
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

        // Bit 0 of the general-purpose flags marks an encrypted entry.
        if (read_le(p + 8, 2) & 0x1) // encrypted
            return fail(std::string(unsafe_entry));
        Declared entry;
        entry.name = std::string(name);
        entry.mode = mode_t(read_le(p + 38, 4) >> 16);
        entry.method = uint16_t(read_le(p + 10, 2));
        entry.crc = uint32_t(read_le(p + 16, 4));
        entry.compressed = read_le(p + 20, 4);
        entry.size = read_le(p + 24, 4);
        entry.offset = read_le(p + 42, 4);
        std::string first;
        const Kind kind = kind_of(entry.mode, name);
        if (!safe_name(name, first) || kind == Kind::Other)
            return fail(std::string(unsafe_entry));
        entry.folder = kind == Kind::Folder;
        // A bare "top" without a slash is refused by the check below, while the folder entry
        // "top/" passes it.
        if (top.empty())
            top = first;
        // Every entry lies inside the top folder, never is it.
        if (first != top || (name.find('/') == std::string_view::npos))
            return fail(std::string(unsafe_entry));
        // Stored and deflated are what zip tools write; anything else is not
        // unpacked.
        if (!entry.folder && entry.method != 0 && entry.method != 8)
            return fail(std::string(unsafe_entry));
        // The size limit below uses the widened size, so a 64-bit size is counted too.
        if (!widen(extra, entry))
            return fail(std::string(not_a_zip));
        if (entry.folder)
            entry.size = 0;
        // total never exceeds max_bytes, so this form cannot overflow where total + size could.
        if (entry.size > options.max_bytes - total)
            return fail(std::string(too_large));
        total += entry.size;
        listing.entries.push_back(std::move(entry));
    }
    // Only an archive with no entries reaches here with top still empty and no top set in the
    // options.
    if (top.empty() || dir.entries == 0)
        return fail(std::string(not_a_zip));
    // One name, one entry: a second one would replace what was checked.
    for (const auto& entry : listing.entries) {
        // A trailing slash is removed, so the file "top/a" and the folder "top/a/" count as one
        // name.
        std::string_view name = entry.name;
        if (name.ends_with('/'))
            name.remove_suffix(1);
        // The set holds views into the names stored in listing.entries. It is filled only after
        // the vector is complete, because growing the vector would leave earlier views dangling.
        if (!names.insert(name).second)
            return fail(std::string(unsafe_entry));
    }
    return listing;
}

// Writes what an entry holds to `out`, inflating it when it is deflated,
// counting what comes out: past the size the directory declared for it (or
// past what the limit leaves) it stops at once.
class EntryWriter {
public:
    // The cap is the smaller of the declared size and what the overall limit still allows.
    EntryWriter(const Declared& entry, uint64_t allowed)
        : m_entry(entry),
          m_allowed(std::min(entry.size, allowed))
    {
    }

    Result<void> write(const File& file, uint64_t data_at, int out)
    {
        constexpr size_t chunk = 64 * 1024;
        std::string in;
        std::string produced(chunk, '\0');
        z_stream z{};
        const bool deflated = m_entry.method == 8;
        // Negative window bits select raw deflate with no zlib header, the form zip stores.
        if (deflated && ::inflateInit2(&z, -MAX_WBITS) != Z_OK)
            return fail(std::string(damaged));
        // The guard frees the inflate state on every return once init succeeded.
        struct End {
            z_stream* z;
            bool on;
            ~End()
            {
                if (on)
                    ::inflateEnd(z);
            }
        } end{&z, deflated};

        uint64_t left = m_entry.compressed;
        bool finished = false;
        while (!finished) {
            // Once the compressed bytes are used up, take is 0. The loop then feeds empty input,
            // which lets inflate give out what it still holds.
            const size_t take = size_t(std::min<uint64_t>(left, chunk));
            if (take > 0 && !file.read_at(data_at, take, in))
                return fail(std::string(damaged));
            if (take == 0)
                in.clear();
            data_at += take;
            left -= take;
            // A stored entry is copied as it is and ends when its compressed bytes run out. With 0
            // bytes it emits nothing and finishes at once.
            if (!deflated) {
                TRY(emit(out, in));
                finished = left == 0;
                continue;
            }
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = uInt(in.size());
            do {
                z.next_out = reinterpret_cast<Bytef*>(produced.data());
                z.avail_out = uInt(produced.size());
                const int rc = ::inflate(&z, Z_NO_FLUSH);
                // Z_BUF_ERROR only means no progress was possible this round. It is fatal only
                // once no input remains.
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                    return fail(std::string(damaged));
                TRY(emit(out, std::string_view(produced.data(), produced.size() - z.avail_out)));
                // The stream's end stops the entry even if declared compressed bytes remain
                // unread.
                if (rc == Z_STREAM_END) {
                    finished = true;
                    break;
                }
                if (rc == Z_BUF_ERROR && left == 0)
                    return fail(std::string(damaged)); // the data ends before the stream does
            } while (z.avail_out == 0 || z.avail_in > 0);
        }
        // Too much output has already failed in emit as too_large. Output that is too short, or a
        // wrong CRC, fails here.
        if (m_written != m_entry.size || m_crc != m_entry.crc)
            return fail(std::string(damaged));
        return {};
    }

    uint64_t written() const { return m_written; }

private:
    Result<void> emit(int out, std::string_view data)
    {
        // m_written never exceeds m_allowed, so this subtraction cannot wrap.
        if (data.size() > m_allowed - m_written)
            return fail(std::string(too_large));
        m_written += data.size();
        // The CRC is updated before the write, over exactly the bytes counted.
        m_crc = uint32_t(::crc32(m_crc, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
        while (!data.empty()) {
            // Partial writes are resumed. A write that returns 0 reports EIO.
            const ssize_t n = ::write(out, data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail(std::strerror(n < 0 ? errno : EIO));
            data.remove_prefix(size_t(n));
        }
        return {};
    }

    // Refers to the caller's entry, which must outlive the writer; unpack passes a listing entry
    // that does.
    const Declared& m_entry;
    uint64_t m_allowed;
    uint64_t m_written = 0;
    uint32_t m_crc = 0;
};

// Where an entry's data begins: after its local header, whose name must be
// the one the directory gave.
Result<uint64_t> data_start(const File& file, uint64_t file_size, const Declared& entry)
{
    std::string header;
    if (entry.offset > file_size || file_size - entry.offset < local_size
        || !file.read_at(entry.offset, local_size, header) || read_le(bytes(header), 4) != local_signature)
        return fail(std::string(not_a_zip));
    // The local header's own name and extra lengths locate the data. Its extra length may differ
    // from the directory's.
    const uint64_t name_length = read_le(bytes(header) + 26, 2);
    const uint64_t extra_length = read_le(bytes(header) + 28, 2);
    std::string name;
    // The local name must equal the directory's, so the checked name is the one whose data is
    // written.
    if (!file.read_at(entry.offset + local_size, size_t(name_length), name) || name != entry.name)
        return fail(std::string(not_a_zip));
    const uint64_t start = entry.offset + local_size + name_length + extra_length;
    // The declared compressed bytes must all lie inside the file.
    if (start > file_size || entry.compressed > file_size - start)
        return fail(std::string(not_a_zip));
    return start;
}

// Writes every entry beneath `into` as regular files and folders only;
// nothing here ever makes a link, and nothing already there is replaced.
Result<void> unpack(const File& file, uint64_t file_size, const Listing& listing, const stdfs::path& into,
                    const Options& options)
{
    const beneath::Fd root = TRY(beneath::open_root(into));
    // A name is left out when it equals a listed path or continues it with '/'. "top/docs" leaves
    // out "top/docs/a" but not "top/docsx".
    auto left_out = [&](std::string_view name) {
        return std::any_of(options.left_out.begin(), options.left_out.end(), [&](const std::string& path) {
            return name.starts_with(path) && (name.size() == path.size() || name[path.size()] == '/');
        });
    };
    uint64_t total = 0;
    for (const Declared& entry : listing.entries) {
        std::string_view name = entry.name;
        if (left_out(name))
            continue;
        if (entry.folder) {
            name.remove_suffix(name.ends_with('/') ? 1 : 0);
            TRY(beneath::make_dirs(root, name));
            continue;
        }
        // check_entries allowed no name without a '/', so slash is always found here.
        const size_t slash = name.rfind('/');
        const beneath::Fd parent = TRY(beneath::make_dirs(root, name.substr(0, slash)));
        const uint64_t data_at = TRY(data_start(file, file_size, entry));
        // Execute bits are kept (an update's program needs them); set-id and
        // sticky bits are not.
        const mode_t mode = (entry.mode & 0777) == 0 ? 0644 : (entry.mode & 0777) | 0600;
        const std::string leaf(name.substr(slash + 1));
        // O_EXCL refuses anything already at that name, including a file from an earlier entry.
        // O_NOFOLLOW refuses a link at the last part.
        const beneath::Fd out(
            ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0)
            return fail(errno == EEXIST ? std::string(unsafe_entry) : std::string(std::strerror(errno)));
        // Each entry may use only what the earlier entries left of max_bytes.
        EntryWriter writer(entry, options.max_bytes - total);
        TRY(writer.write(file, data_at, out.get()));
        total += writer.written();
    }
    return {};
}

// What actually landed, looked at without following anything.
Result<void> check_unpacked(const stdfs::path& into, const std::string& top, const Options& options)
{
    std::error_code ec;
    auto it = stdfs::directory_iterator(into, ec);
    if (ec)
        return fail(ec.message());
    // Only the top folder may appear directly under `into`.
    for (const auto& child : it) {
        if (child.path().filename() != top)
            return fail(std::string(unsafe_entry));
    }
    uint64_t total = 0;
    size_t count = 0;
    for (auto walk = stdfs::recursive_directory_iterator(into, ec);
         !ec && walk != stdfs::recursive_directory_iterator(); walk.increment(ec)) {
        struct stat st { };
        // lstat looks at a link itself, so a link found anywhere fails below.
        if (::lstat(walk->path().c_str(), &st) != 0)
            return fail(std::strerror(errno));
        if (S_ISREG(st.st_mode)) {
            // Only regular files count against the entry and byte limits; folders are not counted.
            if (++count > options.max_entries || uint64_t(st.st_size) > options.max_bytes - total)
                return fail(std::string(too_large));
            total += uint64_t(st.st_size);
        } else if (!S_ISDIR(st.st_mode)) {
            return fail(std::string(unsafe_entry));
        }
    }
    // An error from the walk ends the loop above and is reported here.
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
    // From here the File owns the descriptor and closes it on every return.
    const File file(fd);
    struct stat st { };
    if (::fstat(file.fd(), &st) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(std::string(not_a_zip));
    // Every entry is checked before anything is written.
    const Listing listing = TRY(check_entries(file, uint64_t(st.st_size), options));

    // mkdir fails when `into` already exists, so unpacking always starts in a new, empty folder
    // made by this call.
    if (::mkdir(into.c_str(), 0700) != 0)
        return fail(std::strerror(errno));
    // Both steps run in one lambda so that a failure from either one reaches the single cleanup
    // below.
    auto unpacked = [&]() -> Result<void> {
        TRY(unpack(file, uint64_t(st.st_size), listing, into, options));
        return check_unpacked(into, listing.top, options);
    }();
    if (!unpacked) {
        std::error_code ec;
        stdfs::remove_all(into, ec);
        return fail(unpacked.error());
    }
    // On success the caller gets the name of the top folder under `into`.
    return listing.top;
}

} // namespace unzip
