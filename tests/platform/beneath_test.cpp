/*
 * Checks the beneath helpers, which read, write, create, list, truncate and remove files by paths
 * relative to a workspace root. They refuse any path that leaves the root or passes through a
 * link. A parameterized fixture plants links to a folder outside the workspace and runs every test
 * with both resolvers, switched through the global force_component_walk. Most tests compare a
 * snapshot of the outside folder before and after to show nothing there changed. One test swaps a
 * folder for a link from another thread while reading and writing.
 */
#include "platform/base64.h"
#include "platform/beneath.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// The message every refused path gives, kept as a string so errors can be compared with it.
const std::string refused(beneath::outside);

// Every file below `folder` with its content, as "path=content" lines.
std::vector<std::string> snapshot(const stdfs::path& folder)
{
    std::vector<std::string> out;
    // Links and anything that is not a regular file are listed by name with a trailing slash and
    // never read, so taking the snapshot follows no link.
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
        auto rel = e.path().lexically_relative(folder).string();
        out.push_back(e.is_symlink() || !e.is_regular_file() ? rel + "/" : rel + "=" + read_file(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A workspace with links planted in it, and a folder outside it that must
// never be read or changed through them. Every test runs both resolvers.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    Beneath()
    {
        // The switch is global, so the destructor sets it back to false for the tests that follow.
        beneath::force_component_walk(GetParam());
        write_file(ws() / "file.txt", "inside");
        write_file(ws() / "dir/file.txt", "inside dir");
        write_file(outside() / "file.txt", "outside");
        write_file(outside() / "dir/file.txt", "outside dir");
        stdfs::create_symlink(outside() / "file.txt", ws() / "file-link");
        stdfs::create_directory_symlink(outside(), ws() / "dir-link");
        stdfs::create_directory_symlink(outside(), ws() / "dir/mid-link");
        // A relative link to a folder that stays inside the workspace.
        stdfs::create_directory_symlink("dir", ws() / "inner-link");
        // A relative link that climbs out to the outside file.
        stdfs::create_symlink("../../outside/file.txt", ws() / "dir/relative-link");
    }
    ~Beneath() override { beneath::force_component_walk(false); }

    stdfs::path ws() const { return m_dir / "ws"; }
    stdfs::path outside() const { return m_dir / "outside"; }

    TempDir m_dir;
};

struct Case {
    const char* path;
    std::string read; // the content, or the message
    bool ok;
};

// The same paths drive reading, opening and writing. A link anywhere in the path is refused even
// when it points inside, as is '..' even when it lands back inside, and so is an absolute path.
// '.' and doubled slashes are accepted.
const Case cases[] = {
    {"file.txt", "inside", true},
    {"dir/file.txt", "inside dir", true},
    {"./dir//file.txt", "inside dir", true},
    {"file-link", refused, false},                 // a link at the name
    {"dir-link/file.txt", refused, false},         // a link to a folder outside
    {"dir/mid-link/dir/file.txt", refused, false}, // a link in the middle
    {"inner-link/file.txt", refused, false},       // even one that stays inside
    {"dir/relative-link", refused, false},
    {"../outside/file.txt", refused, false},
    {"dir/../../outside/file.txt", refused, false},
    {"dir/../file.txt", refused, false},
    {"/etc/hostname", refused, false},
    {"missing.txt", "No such file or directory", false},
    {"dir", "Is a directory", false},
};

} // namespace

TEST_P(Beneath, ReadsOnlyWhatLiesBeneathWithoutLinks)
{
    for (const auto& c : cases) {
        auto got = beneath::read_file(ws(), c.path);
        if (c.ok) {
            ASSERT_TRUE(got) << c.path << ": " << got.error();
            EXPECT_EQ(*got, c.read) << c.path;
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error(), c.read) << c.path;
        }
    }
}

TEST_P(Beneath, OpeningSaysWhetherThePathWasRefused)
{
    auto root = beneath::open_root(ws());
    ASSERT_TRUE(root) << root.error();
    for (const auto& c : cases) {
        auto opened = beneath::open_regular(*root, c.path);
        if (c.ok) {
            EXPECT_TRUE(opened) << c.path;
            continue;
        }
        ASSERT_FALSE(opened) << c.path;
        // Refusals report Kind::Outside. A missing file or a folder reports a System error with
        // the system's message.
        auto kind = c.read == refused ? beneath::Error::Kind::Outside : beneath::Error::Kind::System;
        EXPECT_EQ(opened.error().kind, kind) << c.path;
        EXPECT_EQ(opened.error().message, c.read) << c.path;
    }
}

TEST_P(Beneath, WritesOnlyBeneathAndNeverOutside)
{
    auto before = snapshot(outside());
    for (const auto& c : cases) {
        auto written = beneath::write_file(ws(), c.path, "new");
        // A missing file is created, so it reads back as "new" afterwards.
        if (c.ok || c.read == "No such file or directory") {
            ASSERT_TRUE(written) << c.path << ": " << written.error();
            EXPECT_EQ(beneath::read_file(ws(), c.path).value_or("?"), "new") << c.path;
        } else if (std::string(c.path) == "file-link" || std::string(c.path) == "dir/relative-link") {
            // A link at the name is replaced by the new file, never written through.
            ASSERT_TRUE(written) << c.path << ": " << written.error();
            EXPECT_FALSE(stdfs::is_symlink(ws() / c.path)) << c.path;
        } else {
            ASSERT_FALSE(written) << c.path;
        }
    }
    // Whatever was refused or replaced, the outside folder holds the same files with the same
    // contents.
    EXPECT_EQ(snapshot(outside()), before);
}

TEST_P(Beneath, ModeIsExactFromTheStart)
{
    ASSERT_TRUE(beneath::write_file(ws(), "dir/secret", "s", 0600));
    // The file ends up with exactly the mode that was asked for.
    EXPECT_EQ(mode_of(ws() / "dir/secret"), 0600u);
}

TEST_P(Beneath, MakesFoldersButNotThroughLinks)
{
    auto root = beneath::open_root(ws());
    ASSERT_TRUE(root) << root.error();
    ASSERT_TRUE(beneath::make_dirs(*root, "dir/a/b")) << "fresh folders";
    EXPECT_TRUE(stdfs::is_directory(ws() / "dir/a/b"));
    // Refused: through a link to outside, where the last part is itself a link, through a link
    // that stays inside, and upward with '..'.
    for (const char* path : {"dir-link/new", "dir/mid-link", "inner-link/new", "../new"}) {
        auto made = beneath::make_dirs(*root, path);
        ASSERT_FALSE(made) << path;
        EXPECT_EQ(made.error(), refused) << path;
    }
    auto blocked = beneath::make_dirs(*root, "file.txt/sub");
    ASSERT_FALSE(blocked);
    // A regular file in the way gives the system's error, not a refusal.
    EXPECT_EQ(blocked.error(), "Not a directory");
    EXPECT_FALSE(stdfs::exists(outside() / "new"));
}

TEST_P(Beneath, ListsEntriesAsTheyAre)
{
    auto root = beneath::open_root(ws());
    ASSERT_TRUE(root);
    auto listed = beneath::list(*root, "dir");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::pair<std::string, beneath::Entry::Type>> got;
    for (auto& e : *listed)
        got.emplace_back(e.name, e.type);
    std::sort(got.begin(), got.end());
    using T = beneath::Entry::Type;
    // Links are listed as Link without being followed, and the next line shows that listing
    // through a link is refused.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, T>>{
                  {"file.txt", T::File}, {"mid-link", T::Link}, {"relative-link", T::Link}}));
    EXPECT_EQ(beneath::list(*root, "dir-link").error(), refused);
}

TEST_P(Beneath, ChangesInPlaceOnlyWhatLiesBeneath)
{
    auto root = beneath::open_root(ws());
    ASSERT_TRUE(root);
    ASSERT_EQ(::mkfifo((ws() / "fifo").c_str(), 0600), 0);
    auto before = snapshot(outside());
    using T = beneath::Entry::Type;
    struct Case {
        const char* path;
        std::optional<T> type; // what type_of sees
        std::string truncated; // "" when emptying succeeds, else its message
        std::string created;   // create_new's message, "" when it made the file
        std::string removed;   // remove_file's message, "" when it removed it
    };
    // For each path the four calls run in turn: type_of, truncate, create_new and remove_file. So
    // an existing entry makes create_new fail with EEXIST, and a missing one is made and then
    // removed.
    const Case cases[] = {
        {"file.txt", T::File, "", "File exists", ""},
        {"./dir//file.txt", T::File, "", "File exists", ""},
        {"file-link", T::Link, "", "File exists", ""}, // the link goes, never its target
        {"dir", T::Folder, "Is a directory", "File exists", "Is a directory"},
        {"fifo", T::Other, "", "File exists", ""}, // no reader: emptying neither blocks nor fails
        {"missing.txt", std::nullopt, "", "", ""}, // made by create_new, then removed
        {"dir-link/file.txt", std::nullopt, "", refused, refused},
        {"dir/mid-link/file.txt", std::nullopt, "", refused, refused},
        {"../outside/file.txt", std::nullopt, refused, refused, refused},
        {"/etc/hostname", std::nullopt, refused, refused, refused},
    };
    // Empty for success, otherwise the error text.
    auto message = [](const auto& result) { return result ? std::string() : std::string(result.error()); };
    for (const auto& c : cases) {
        EXPECT_EQ(beneath::type_of(*root, c.path), c.type) << c.path;
        EXPECT_EQ(message(beneath::truncate(*root, c.path)), c.truncated) << c.path;
        if (c.type == T::File) {
            // Truncating a regular file left it empty.
            EXPECT_EQ(read_file(ws() / c.path), "") << c.path;
        }
        auto created = beneath::create_new(*root, c.path, 0600);
        EXPECT_EQ(created ? "" : created.error().message, c.created) << c.path;
        // When something already existed, the failure carries EEXIST as its code.
        if (!created && c.type) {
            EXPECT_EQ(created.error().code, EEXIST) << c.path;
        }
        if (created) {
            EXPECT_EQ(mode_of(ws() / c.path), 0600u) << c.path;
        }
        EXPECT_EQ(message(beneath::remove_file(*root, c.path)), c.removed) << c.path;
        if (c.removed.empty()) {
            // After a successful removal nothing is left at the path.
            EXPECT_FALSE(beneath::type_of(*root, c.path)) << c.path;
        }
    }
    // The folder was neither truncated nor removed.
    EXPECT_TRUE(stdfs::is_directory(ws() / "dir"));
    EXPECT_EQ(snapshot(outside()), before);
}

TEST_P(Beneath, ReadsTheEndOfAFile)
{
    write_file(ws() / "log", "0123456789");
    auto root = beneath::open_root(ws());
    ASSERT_TRUE(root);
    auto file = beneath::open_regular(*root, "log");
    ASSERT_TRUE(file);
    struct Case {
        size_t max;
        std::string bytes;
        bool whole;
    };
    // From the 10-byte file: max 4 gives the last four bytes, 10 or more gives all of it marked
    // whole, and 0 gives nothing and is not whole.
    for (const auto& c :
         {Case{4, "6789", false}, Case{10, "0123456789", true}, Case{20, "0123456789", true}, Case{0, "", false}}) {
        auto end = beneath::read_end(*file, c.max);
        ASSERT_TRUE(end) << end.error();
        EXPECT_EQ(end->bytes, c.bytes) << c.max;
        EXPECT_EQ(end->whole, c.whole) << c.max;
    }
}

// What the agent can plant where a small file of the workspace is read: each
// answered at once, and only a regular file beneath, within the limit, read.
TEST_P(Beneath, ReadsASmallFileOnlyWhenItIsOneAndAnswersAtOnce)
{
    write_file(ws() / "ten", "0123456789");
    ASSERT_EQ(::mkfifo((ws() / "fifo").c_str(), 0600), 0);
    // A link to an endless device, which is refused as a link before anything is read.
    stdfs::create_symlink("/dev/zero", ws() / "zero");
    struct Case {
        const char* path;
        std::optional<std::string> read; // none: nothing there
        std::string refusal;             // empty: read
    };
    const std::string not_regular(beneath::not_regular);
    // A missing file, even one in a missing folder, is no error but has no content. The FIFO is
    // refused as not regular without blocking.
    const Case cases[] = {
        {"ten", "0123456789", ""},
        {"dir/file.txt", "inside dir", ""},
        {"missing.txt", std::nullopt, ""},
        {"no-dir/missing.txt", std::nullopt, ""},
        {"fifo", std::nullopt, not_regular}, // nobody writes it: a plain open would wait for ever
        {"zero", std::nullopt, refused},     // a device, endless, through a link
        {"file-link", std::nullopt, refused},
        {"dir-link/file.txt", std::nullopt, refused},
        {"dir", std::nullopt, "Is a directory"},
    };
    for (const auto& c : cases) {
        auto got = beneath::read_small(ws(), c.path, 10);
        // Opened to be read in parts, the same file or the same refusal.
        auto opened = beneath::open_small(ws(), c.path, 10);
        if (c.refusal.empty()) {
            ASSERT_TRUE(got) << c.path << ": " << got.error().message;
            EXPECT_EQ(*got, c.read) << c.path;
            ASSERT_TRUE(opened) << c.path << ": " << opened.error().message;
            // open_small gives nothing exactly when read_small does.
            ASSERT_EQ(opened->has_value(), c.read.has_value()) << c.path;
            if (c.read) {
                std::string text;
                // append_base64 reads the opened file and appends its base64 text.
                ASSERT_TRUE(beneath::append_base64(**opened, text)) << c.path;
                EXPECT_EQ(text, base64::encode(*c.read)) << c.path;
            }
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().message, c.refusal) << c.path;
            ASSERT_FALSE(opened) << c.path;
            EXPECT_EQ(opened.error().message, c.refusal) << c.path;
        }
    }
    auto large = beneath::read_small(ws(), "ten", 9);
    ASSERT_FALSE(large);
    // With a 9-byte limit the 10-byte file is refused, and the message ends with the limit.
    EXPECT_EQ(large.error().message, std::string(beneath::too_large) + "9 bytes.");
    auto opened_large = beneath::open_small(ws(), "ten", 9);
    ASSERT_FALSE(opened_large);
    EXPECT_EQ(opened_large.error().message, large.error().message);
    auto no_root = beneath::read_small(m_dir / "none", "ten", 10);
    ASSERT_TRUE(no_root);
    // A workspace folder that does not exist reads as nothing there, not as an error.
    EXPECT_EQ(*no_root, std::nullopt);
}

// A file read in parts gives the text of the whole, whatever its length
// against the parts', and what it holds when it shrank after opening.
TEST(BeneathParts, Base64OfAFileReadInParts)
{
    TempDir dir;
    constexpr size_t part = 3u << 14;
    std::string bytes;
    for (size_t i = 0; i < 3 * part + 2; ++i)
        bytes.push_back(char(i * 7 + i / 251));
    // Sizes from 0 to 3, around part, and the full 3 * part + 2 cover part boundaries and each
    // remainder of the 3-byte groups.
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(3), part - 1, part, part + 1, 3 * part + 2}) {
        write_file(dir / "f", bytes.substr(0, size));
        auto opened = beneath::open_small(dir.path(), "f", bytes.size());
        ASSERT_TRUE(opened && *opened) << size;
        std::string text = "lead:";
        // Room is reserved first. The capacity check below shows append_base64 wrote into that
        // room without growing the string.
        text.reserve(text.size() + base64::room(size));
        const auto capacity = text.capacity();
        ASSERT_TRUE(beneath::append_base64(**opened, text)) << size;
        EXPECT_EQ(text, "lead:" + base64::encode(bytes.substr(0, size))) << size;
        EXPECT_EQ(text.capacity(), capacity) << size << ": written in place";
    }
    auto opened = beneath::open_small(dir.path(), "f", bytes.size());
    ASSERT_TRUE(opened && *opened);
    // The file shrinks after it was opened, so the text covers only the part + 1 bytes it still
    // holds.
    ASSERT_EQ(::truncate((dir / "f").c_str(), off_t(part + 1)), 0);
    std::string text;
    ASSERT_TRUE(beneath::append_base64(**opened, text));
    EXPECT_EQ(text, base64::encode(bytes.substr(0, part + 1)));
}

// Text must be UTF-8 whole; a log's end is read from its first whole
// character, and a longer file is no refusal there.
TEST_P(Beneath, ReadsTextAndTheEndOfALog)
{
    write_file(ws() / "latin1", "caf\xe9");
    write_file(ws() / "log", "ab\xc3\xa9\xc3\xa9");
    struct Case {
        const char* path;
        size_t max;
        std::string read; // or the refusal
        bool ok;
        bool whole;
    };
    // log is "ab" followed by two 2-byte characters, six bytes in all. Its last 3 bytes start
    // inside the first of those characters, so that byte is dropped and one character remains. Its
    // last 4 bytes start on a character boundary. Neither read is the whole file.
    const Case cases[] = {
        {"log", 3, "\xc3\xa9", true, false},         // cut inside a character: from the next one
        {"log", 4, "\xc3\xa9\xc3\xa9", true, false}, // cut at a character
        {"log", 100, "ab\xc3\xa9\xc3\xa9", true, true},
        {"latin1", 100, std::string(beneath::not_text), false, false},
        {"fifo", 100, std::string(beneath::not_regular), false, false},
    };
    ASSERT_EQ(::mkfifo((ws() / "fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        auto got = beneath::read_tail(ws(), c.path, c.max, beneath::Content::Text);
        if (c.ok) {
            ASSERT_TRUE(got) << c.path << ": " << got.error().message;
            ASSERT_TRUE(*got) << c.path;
            EXPECT_EQ((*got)->bytes, c.read) << c.path << " " << c.max;
            EXPECT_EQ((*got)->whole, c.whole) << c.path << " " << c.max;
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().message, c.read) << c.path;
        }
    }
    EXPECT_EQ(beneath::read_tail(ws(), "missing", 10).value(), std::nullopt);
    // Without Content::Text the same bytes read fine.
    EXPECT_EQ(beneath::read_small(ws(), "latin1", 10).value(), "caf\xe9");
    EXPECT_EQ(beneath::read_small(ws(), "latin1", 10, beneath::Content::Text).error().message, beneath::not_text);
    auto named = beneath::read_small(ws(), "latin1", 10, beneath::Content::Text);
    // not_read replaces the invalid byte in the name with the U+FFFD replacement character before
    // naming the file in the message.
    EXPECT_EQ(beneath::not_read("dir/caf\xe9.swift", named.error()),
              "Couldn't read dir/caf\xef\xbf\xbd.swift in the workspace: It is not UTF-8 text.");
}

// Another process swaps a folder of the path for a link to the outside as
// fast as it can while we write and read through it: every write lands
// inside or is refused, and no read sees the outside.
TEST_P(Beneath, FolderSwappedForALinkWhileWriting)
{
    write_file(ws() / "alt/f.txt", "inside");
    write_file(outside() / "f.txt", "OUTSIDE");
    // sub starts as a link to the outside and alt as a real folder. The swapper thread exchanges
    // them with renameat2 in a loop until done is set.
    stdfs::create_directory_symlink(outside(), ws() / "sub");
    auto before = snapshot(outside());

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done)
            ::renameat2(AT_FDCWD, (ws() / "sub").c_str(), AT_FDCWD, (ws() / "alt").c_str(), RENAME_EXCHANGE);
    });
    size_t landed = 0;
    for (int i = 0; i < 2000; ++i) {
        // A write may land or be refused, depending on what sub was at that moment.
        if (beneath::write_file(ws(), "sub/f.txt", "written " + std::to_string(i)))
            ++landed;
        auto read = beneath::read_file(ws(), "sub/f.txt");
        if (read) {
            // A read through sub may succeed, but it must never show the outside file's content.
            EXPECT_NE(*read, "OUTSIDE");
        }
    }
    done = true;
    swapper.join();

    EXPECT_EQ(snapshot(outside()),
              before); // no file changed, no temporary file left
    // At least one write must have landed, so the loop was not refusing everything.
    EXPECT_GT(landed, 0u);
}

// Runs every Beneath test once per resolver, named Kernel and ComponentWalk.
INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Kernel"; });
