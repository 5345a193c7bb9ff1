/*
 * Tests unzip::extract_checked, which unpacks a zip into a new destination folder and returns the
 * name of its single top folder. It refuses the whole archive, leaving no destination, when any
 * entry is unsafe, malformed or over the Options limits on entries and bytes. Archives come from
 * the zip command run through process::run, or from make_zip, which writes every header byte by
 * byte. A seeded fuzz test mutates such archives and checks that only regular files and folders
 * are written, inside the top folder and within the byte limit.
 */
#include "platform/process.h"
#include "platform/unzip.h"
#include "test_support.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// Hand-made archives, so that an entry can say what no honest zip tool
// would write: the stored method, every field under the test's control.
struct Entry {
    // The defaults describe an ordinary stored regular file: mode 0644, no flags, and a size field
    // equal to the data length.
    Entry(std::string name, std::string data = "", uint32_t mode = S_IFREG | 0644, uint16_t flags = 0,
          std::optional<uint32_t> claimed_size = std::nullopt)
        : name(std::move(name)),
          data(std::move(data)),
          mode(mode),
          flags(flags),
          claimed_size(claimed_size)
    {
    }
    std::string name;
    std::string data;
    uint32_t mode; // 0: no Unix mode (a DOS writer)
    uint16_t flags;
    std::optional<uint32_t> claimed_size;
    std::optional<uint8_t> host; // the writer the entry names; Unix when it has a mode
    uint16_t method = 0;         // 0 stored, 8 deflated, anything else as it is
};

// These helpers take an Entry by value, set one field and return it, so they nest inside a case
// list.
Entry made_by(uint8_t host, Entry e)
{
    e.host = host;
    return e;
}

Entry deflated(Entry e)
{
    e.method = 8;
    return e;
}

Entry packed_as(uint16_t method, Entry e)
{
    e.method = method;
    return e;
}

// The negative window bits leave out zlib's header and checksum, giving bare deflate data as
// method 8 holds it. deflateBound sizes the buffer so a single Z_FINISH call completes, and the
// output is then cut to total_out.
std::string raw_deflate(const std::string& data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The default limits of 200000 entries and 8 GiB (8 << 30 bytes) are high enough that only cases
// passing smaller values reach them.
unzip::Options options(std::string top, size_t max_entries = 200000, uint64_t max_bytes = uint64_t(8) << 30)
{
    unzip::Options o;
    o.top = std::move(top);
    o.max_entries = max_entries;
    o.max_bytes = max_bytes;
    return o;
}

process::Options in(const stdfs::path& cwd)
{
    process::Options o;
    o.cwd = cwd;
    return o;
}

// Bitwise CRC-32 as zip stores it: start from all ones, fold each byte in bit by bit with the
// reflected polynomial, and invert at the end. 0 - (crc & 1) is all ones when the low bit is set
// and zero otherwise, so the polynomial is XORed in only then.
uint32_t crc32(const std::string& data)
{
    uint32_t crc = 0xffffffff;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// Appends value little-endian in the given number of bytes and drops higher bytes; put(out,
// 0x0102, 2) appends 0x02 then 0x01.
void put(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

// Each entry is written as a local header, its name and its data, while a matching directory
// record collects the header's offset. The end record then gives the count, size and offset of the
// directory. All fields are 32-bit or narrower, with no zip64 records.
std::string make_zip(const std::vector<Entry>& entries)
{
    std::string out;
    std::string directory;
    for (const auto& e : entries) {
        const uint32_t offset = uint32_t(out.size());
        const uint32_t crc = crc32(e.data);
        // claimed_size replaces only the uncompressed size; the compressed size is always the real
        // packed length, so a case can lie about how large the data expands.
        const uint32_t size = e.claimed_size.value_or(uint32_t(e.data.size()));
        // Any method other than 8 stores the bytes as they are, even when the method field names
        // something else.
        const std::string packed = e.method == 8 ? raw_deflate(e.data) : e.data;
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, e.flags, 2);
        put(out, e.method, 2);
        put(out, 0, 4); // time, date
        put(out, crc, 4);
        put(out, packed.size(), 4);
        put(out, size, 4);
        put(out, e.name.size(), 2);
        put(out, 0, 2);
        out += e.name;
        out += packed;

        put(directory, 0x02014b50, 4);
        // The high byte names the writer's host and the low byte is version 20.
        put(directory, (uint32_t(e.host.value_or(e.mode ? 3 : 0)) << 8) | 20, 2);
        put(directory, 20, 2);
        put(directory, e.flags, 2);
        put(directory, e.method, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, packed.size(), 4);
        put(directory, size, 4);
        put(directory, e.name.size(), 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        // The external attributes carry the Unix mode in their upper 16 bits.
        put(directory, uint64_t(e.mode) << 16, 4);
        put(directory, offset, 4);
        directory += e.name;
    }
    const uint32_t directory_at = uint32_t(out.size());
    out += directory;
    // The end record has zero disk numbers, the entry count twice (this disk, total) and no
    // comment, so it is exactly 22 bytes.
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, directory.size(), 4);
    put(out, directory_at, 4);
    put(out, 0, 2);
    return out;
}

// Every path below dir, relative and sorted, so a refusal can be shown to leave only the input
// file.
std::vector<std::string> listing(const stdfs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
        names.push_back(stdfs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Unzip, UnpacksWhatTheZipToolMadeAndNamesItsTop)
{
    TempDir dir;
    write_file(dir / "src/workspace/App/main.swift", "print(1)\n");
    write_file(dir / "src/workspace/.git/HEAD", "ref: main\n");
    stdfs::create_directories(dir / "src/workspace/empty");
    std::string long_text;
    for (int i = 0; i < 20000; ++i)
        long_text += "line " + std::to_string(i) + "\n";
    write_file(dir / "src/workspace/long.txt", long_text); // deflated
    write_file(dir / "src/workspace/run.sh", "#!/bin/sh\n");
    stdfs::permissions(dir / "src/workspace/run.sh", stdfs::perms(0755));
    // -r recurses into workspace and -X leaves out extra attributes; long.txt is large enough to
    // be deflated.
    auto zipped = process::run({"zip", "-rqX", (dir / "code.zip").string(), "workspace"}, in(dir / "src"));
    ASSERT_TRUE(zipped && zipped->success());

    // Naming "workspace" makes it the required top; out must not exist beforehand and is created
    // owner-only.
    auto top = unzip::extract_checked(dir / "code.zip", dir / "out", options("workspace"));
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, "workspace");
    EXPECT_EQ(mode_of(dir / "out"), 0700u);
    EXPECT_EQ(read_file(dir / "out/workspace/App/main.swift"), "print(1)\n");
    EXPECT_EQ(read_file(dir / "out/workspace/.git/HEAD"), "ref: main\n");
    EXPECT_TRUE(stdfs::is_directory(dir / "out/workspace/empty"));
    EXPECT_EQ(read_file(dir / "out/workspace/long.txt"), long_text);
    EXPECT_EQ(mode_of(dir / "out/workspace/run.sh") & 0100, 0100u);

    // Any top, as long as there is one.
    auto any = unzip::extract_checked(dir / "code.zip", dir / "any");
    ASSERT_TRUE(any) << any.error();
    EXPECT_EQ(*any, "workspace");
}

TEST(Unzip, RefusesTheWholeArchiveAndWritesNothing)
{
    const Entry good("workspace/a.txt", "a");
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        unzip::Options opts;
        // Most refusals share this message; size, damage and format failures have their own.
        std::string message = "The archive holds an entry that may not be unpacked.";
    };
    // Each case is refused whole. A claimed size of 0xfffffff0 is over a 1 MiB limit from the
    // header alone, three entries are over a limit of 2, and 3 stored bytes claiming 10 are damage
    // rather than excess.
    const std::vector<Case> cases = {
        {"absolute", {good, Entry("/tmp/x")}, options("workspace")},
        {"dot-dot inside", {good, Entry("workspace/../x")}, options("workspace")},
        {"dot-dot first", {Entry("../x")}, options("workspace")},
        {"dot component", {Entry("workspace/./x")}, options("workspace")},
        {"empty component", {Entry("workspace//x")}, options("workspace")},
        {"backslash", {Entry("workspace/..\\..\\x")}, options("workspace")},
        {"nul", {Entry(std::string("workspace/a\0b", 13))}, options("workspace")},
        {"outside the top", {good, Entry("other/x")}, options("workspace")},
        {"the top as a file", {Entry("workspace")}, options("workspace")},
        {"link", {good, Entry("workspace/l", "/etc/passwd", S_IFLNK | 0777)}, options("workspace")},
        {"fifo", {Entry("workspace/f", "", S_IFIFO | 0644)}, options("workspace")},
        {"file named as a folder", {Entry("workspace/d/", "", S_IFREG | 0644)}, options("workspace")},
        {"encrypted", {Entry("workspace/e", "x", S_IFREG | 0644, 1)}, options("workspace")},
        {"claimed size",
         {Entry("workspace/big", "x", S_IFREG | 0644, 0, 0xfffffff0)},
         options("workspace", 200000, 1 << 20),
         "The archive is larger than allowed."},
        {"too many entries", {good, good, good}, options("workspace", 2), "The archive is larger than allowed."},
        {"two tops", {Entry("one/a"), Entry("two/b")}, options("")},
        {"named twice", {good, Entry("workspace/a.txt", "b")}, options("workspace")},
        {"a file and a folder of one name",
         {good, Entry("workspace/a.txt/", "", S_IFDIR | 0755)},
         options("workspace")},
        {"packed other than stored or deflated", {packed_as(12, Entry("workspace/b", "x"))}, options("workspace")},
        // Unpackers that honour Unix modes for these writers too made links of them.
        {"link by a BeOS writer", {made_by(16, Entry("workspace/l", "/etc", S_IFLNK | 0777))}, options("workspace")},
        {"link by an Atari writer", {made_by(5, Entry("workspace/l", "/etc", S_IFLNK | 0777))}, options("workspace")},
        {"link by a VMS writer", {made_by(2, Entry("workspace/l", "/etc", S_IFLNK | 0777))}, options("workspace")},
        {"link by an AtheOS writer", {made_by(30, Entry("workspace/l", "/etc", S_IFLNK | 0777))}, options("workspace")},
        {"device by a DOS writer", {made_by(0, Entry("workspace/d", "", S_IFCHR | 0644))}, options("workspace")},
        // 4 MiB of zeros inflated from a few KiB, declared as 1,000 bytes:
        // refused the moment it passes them, however large the limit.
        {"lying-size bomb",
         {good, deflated(Entry("workspace/bomb", std::string(4 << 20, '0'), S_IFREG | 0644, 0, 1000))},
         options("workspace"),
         "The archive is larger than allowed."},
        {"stored data longer than declared",
         {Entry("workspace/big", std::string(5000, 'x'), S_IFREG | 0644, 0, 100)},
         options("workspace"),
         "The archive is larger than allowed."},
        {"data that is not what the entry says",
         {Entry("workspace/short", "abc", S_IFREG | 0644, 0, 10)},
         options("workspace"),
         "The archive is damaged."},
        {"no entries", {}, options(""), "The archive is not a zip file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "in.zip", make_zip(c.entries));
        auto result = unzip::extract_checked(dir / "in.zip", dir / "out", c.opts);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
        // Nothing but the input remains: out is never left behind, even half-written.
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"in.zip"});
    }
}

TEST(Unzip, RefusesWhatIsNotAWholeZip)
{
    TempDir dir;
    const std::string zip = make_zip({Entry("workspace/a", "hello")});
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The cut cases lose part of the central directory or the last 4 bytes of the 22-byte end
    // record.
    const std::vector<Case> cases = {
        {"text", "just some text that is long enough to look for a zip end in"},
        {"empty", ""},
        {"cut in its directory", zip.substr(0, zip.size() - 30)},
        {"cut at its end record", zip.substr(0, zip.size() - 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "in.zip", c.bytes);
        EXPECT_FALSE(unzip::extract_checked(dir / "in.zip", dir / "out"));
        EXPECT_FALSE(stdfs::exists(dir / "out"));
    }
    // A missing archive and a folder passed as the archive are refused the same way.
    EXPECT_FALSE(unzip::extract_checked(dir / "missing.zip", dir / "out"));
    EXPECT_FALSE(unzip::extract_checked(dir.path(), dir / "out"));
    EXPECT_FALSE(stdfs::exists(dir / "out"));
}

TEST(Unzip, ALinkStoredByTheZipToolIsRefused)
{
    TempDir dir;
    write_file(dir / "src/workspace/a.txt", "a");
    stdfs::create_symlink("/etc/passwd", dir / "src/workspace/link");
    // -y stores the link itself instead of the file it points to, so the archive holds a link
    // entry.
    auto zipped = process::run({"zip", "-rqy", (dir / "code.zip").string(), "workspace"}, in(dir / "src"));
    ASSERT_TRUE(zipped && zipped->success());
    EXPECT_FALSE(unzip::extract_checked(dir / "code.zip", dir / "out", options("workspace")));
    EXPECT_FALSE(stdfs::exists(dir / "out"));
}

TEST(Unzip, NeverUnpacksIntoAFolderThatIsAlreadyThere)
{
    TempDir dir;
    write_file(dir / "in.zip", make_zip({Entry("workspace/a", "new")}));
    // out already exists, so extraction refuses rather than merging, and the old file keeps its
    // content.
    write_file(dir / "out/workspace/a", "old");
    EXPECT_FALSE(unzip::extract_checked(dir / "in.zip", dir / "out"));
    EXPECT_EQ(read_file(dir / "out/workspace/a"), "old");
}

TEST(Unzip, ADosWriterEntryIsAFileOrAFolderByItsName)
{
    TempDir dir;
    // Both entries have mode 0 and host 0, so only the trailing slash makes pkg/ a folder.
    write_file(dir / "in.zip", make_zip({Entry("pkg/", "", 0), Entry("pkg/bin/x", "1", 0)}));
    auto top = unzip::extract_checked(dir / "in.zip", dir / "out");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, "pkg");
    EXPECT_EQ(read_file(dir / "out/pkg/bin/x"), "1");
}

// Every path beneath `root` but those inside `skip`, lstat's view: a link
// is listed, never followed.
std::vector<std::string> listing_outside(const stdfs::path& root, const stdfs::path& skip)
{
    std::vector<std::string> names;
    // An explicit iterator is needed for disable_recursion_pending; the skipped folder itself is
    // also left out. substr drops root and its separator.
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        names.push_back(it->path().string().substr(root.string().size() + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Archives changed at random in their headers, names, sizes and data, from
// a fixed seed: whatever the bytes say, the unpacking answers, writes only
// regular files and folders inside its own folder, within its limits, and
// leaves nothing behind when it refuses.
TEST(Unzip, MutatedArchivesStayInsideTheirFolder)
{
    // One seed has a folder entry, a deflated file and an executable, one has no modes at all, and
    // one has names that start with dots without being . or ..
    const std::string archives[] = {
        make_zip({Entry("workspace/", "", S_IFDIR | 0755), Entry("workspace/a.txt", "hello"),
                  deflated(Entry("workspace/d/b.txt", std::string(3000, 'b'))),
                  Entry("workspace/run", "#!/bin/sh\n", S_IFREG | 0755)}),
        make_zip({Entry("pkg/", "", 0), Entry("pkg/bin/x", "1", 0), deflated(Entry("pkg/y", "yyyyyyyyyy", 0))}),
        make_zip({Entry("w/..a", "dots"), Entry("w/.b/", "", S_IFDIR | 0700), Entry("w/.b/c", "c")}),
    };
    // Bytes that turn a name into a path that climbs, or a field into an
    // edge case.
    static constexpr char bytes[] = "/.\\\0\x01\xff\x80\x7f a";
    // Values for 2- or 4-byte fields: zero, small, all ones, link and folder types shifted to the
    // mode's place in the attributes, and a mixed pattern.
    const uint64_t fields[] = {0,     1, 0x7f, 0xffff, 0xffffffff, uint64_t(S_IFLNK) << 16, uint64_t(S_IFDIR) << 16,
                               0x0102};
    TempDir dir;
    const stdfs::path box = dir / "a/b/box";
    stdfs::create_directories(box);
    // After every round the tree above box must still be exactly this, out aside.
    const std::vector<std::string> untouched = {"a", "a/b", "a/b/box", "a/b/box/in.zip"};
    // A fixed seed gives the same mutations on each run, so a failing round number can be
    // repeated.
    std::mt19937_64 random(20240538);
    auto pick = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
    for (size_t round = 0; round < 2000; ++round) {
        std::string zip = archives[pick(std::size(archives))];
        // One to three changes per round; the loop also stops if a truncation empties the archive.
        for (size_t n = 1 + pick(3); n > 0 && !zip.empty(); --n) {
            // Half the changes fall in the directory and end record, which
            // are small beside the data.
            const size_t tail = std::min<size_t>(zip.size(), 240);
            // With a 1000-byte archive, tail is 240, so the second branch picks among bytes 760 to
            // 999.
            const size_t at = pick(2) == 0 ? pick(zip.size()) : zip.size() - tail + pick(tail);
            // A byte from the table, any byte, a field value written little-endian over 2 or 4
            // bytes and clipped at the end, or truncation at that point.
            switch (pick(4)) {
            case 0:
                zip[at] = bytes[pick(sizeof bytes - 1)];
                break;
            case 1:
                zip[at] = char(pick(256));
                break;
            case 2:
                for (size_t k = 0, width = pick(2) == 0 ? 2 : 4; k < width && at + k < zip.size(); ++k)
                    zip[at + k] = char((fields[pick(std::size(fields))] >> (8 * k)) & 0xff);
                break;
            default:
                zip.resize(at);
            }
        }
        // A new file each time: ext4 writes back a file truncated and
        // rewritten as it closes, which would make the loop wait on the disk.
        stdfs::remove(box / "in.zip");
        write_file(box / "in.zip", zip);
        // The byte limit is 64 KiB. Half the rounds require the top "workspace", which only the
        // first seed has, so the other seeds must then be refused.
        const auto opts = options(pick(2) == 0 ? "" : "workspace", 200000, 64 << 10);
        auto top = unzip::extract_checked(box / "in.zip", box / "out", opts);
        SCOPED_TRACE("round " + std::to_string(round));
        if (!top) {
            ASSERT_FALSE(stdfs::exists(box / "out")) << top.error();
            continue;
        }
        uint64_t written = 0;
        for (const auto& entry : stdfs::recursive_directory_iterator(box / "out")) {
            const auto status = entry.symlink_status();
            // symlink_status sees a link as a link, so any written link or special file fails
            // here; the iteration also never follows a link into a folder.
            ASSERT_TRUE(stdfs::is_regular_file(status) || stdfs::is_directory(status)) << entry.path();
            // Every path lies under out/top, so nothing was written beside the top folder.
            ASSERT_TRUE(entry.path().string().starts_with((box / "out" / *top).string())) << entry.path();
            if (stdfs::is_regular_file(status))
                written += stdfs::file_size(entry.path());
        }
        // The total size of written files stays within max_bytes.
        ASSERT_LE(written, opts.max_bytes);
        stdfs::remove_all(box / "out");
    }
    // Whatever escaped would still be there.
    EXPECT_EQ(listing_outside(dir.path(), box / "out"), untouched);
}

} // namespace
