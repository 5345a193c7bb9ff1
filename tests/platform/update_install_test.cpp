/*
 * Tests update::install, which fetches an offered package, checks its signature against a public
 * key, unpacks and checks it beside the installed copy, and exchanges the two folders. It also
 * tests update::sweep, which removes what an earlier run left there. Disk work goes through an
 * update::Disk, so FaultyDisk can fail each step in turn and ElsewhereDisk can stage on another
 * file system. The fixture installs an older version. Each refused case must leave the installed
 * tree as it was and nothing beside it.
 */
#include "platform/update_install.h"

#include "platform/process.h"
#include "release_kit.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace {

namespace stdfs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

const std::string target = "linux-x86_64";
// The layout the release kit packs, as the product names it.
const update::Layout kit_layout{"tallox-bundle.json", "com.norvadyn.tallox", "bin/tallox", "Resources"};
// The signed comment ties a signature to one version and target; cases below sign other comments
// and must be refused.
const std::string comment = "version:0.1.54 target:" + target;

// The marker names the identifier, version and target; a package whose marker differs from the
// offer is refused.
std::string marker(const std::string& version, const std::string& for_target = target)
{
    return R"({"identifier": "com.norvadyn.tallox", "version": ")" + version + R"(", "target": ")" + for_target
        + "\"}\n";
}

// Everything about a tree that an installation could change: names, kinds,
// permissions, contents and link targets.
std::string tree(const stdfs::path& root)
{
    std::vector<std::string> entries;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        struct stat st { };
        ::lstat(entry.path().c_str(), &st);
        std::string line = stdfs::relative(entry.path(), root).string() + " " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            line += " " + read_file(entry.path());
        else if (S_ISLNK(st.st_mode))
            line += " -> " + stdfs::read_symlink(entry.path()).string();
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& line : entries)
        out += line + "\n";
    return out;
}

// An installed application of version 0.1.53 in a private folder, and a
// signing kit for new releases.
class UpdateInstall : public testing::Test {
protected:
    // The installed copy is version 0.1.53, with an executable, resources and a 0755 folder;
    // before records its tree.
    void SetUp() override
    {
        write_file(installed / "tallox-bundle.json", marker("0.1.53"));
        write_file(installed / "bin" / "tallox", "#!/bin/sh\necho old\n", 0755);
        write_file(installed / "Resources" / "templates" / "note.txt", "old resources\n");
        stdfs::permissions(installed, stdfs::perms(0755));
        write_file(new_binary, "#!/bin/sh\necho new\n", 0755);
        before = tree(installed);
    }

    update::Offer offer(const std::string& signature) const { return update::Offer{"0.1.54", target, signature}; }

    // Copies the prepared zip into whatever file install asks for and counts the calls, so tests
    // can show no fetch happened.
    update::Fetch copy_of(const stdfs::path& zip)
    {
        return [this, zip](const stdfs::path& file) -> Result<void> {
            ++fetches;
            stdfs::copy_file(zip, file);
            return {};
        };
    }

    // The trusted key's public line, parsed; the kit also holds another key for the wrong-key
    // case.
    update::PublicKey key()
    {
        auto parsed = update::parse_public_key(kit.trusted.public_line());
        EXPECT_TRUE(parsed);
        return *parsed;
    }

    // A zip of `stage`'s contents as the zip tool makes it (links kept).
    stdfs::path zip_of(const stdfs::path& stage, const std::string& name)
    {
        auto zip = kit.dir() / (name + ".zip");
        // -y keeps links as links and -X leaves out extra attributes; each top-level name in stage
        // is passed, so entry names carry no stage prefix.
        auto names = std::vector<std::string>{"zip", "-qry", "-X", zip.string()};
        for (const auto& entry : stdfs::directory_iterator(stage))
            names.push_back(entry.path().filename());
        process::Options in;
        in.cwd = stage;
        auto out = process::run(names, in);
        EXPECT_TRUE(out && out->success());
        return zip;
    }

    // A good application layout of 0.1.54 under stage/tallox.
    stdfs::path layout(const std::string& name)
    {
        auto stage = kit.dir() / ("stage-" + name);
        write_file(stage / "tallox" / "tallox-bundle.json", marker("0.1.54"));
        write_file(stage / "tallox" / "bin" / "tallox", "#!/bin/sh\necho new\n", 0755);
        write_file(stage / "tallox" / "Resources" / "templates" / "note.txt", "new resources\n");
        return stage;
    }

    // The installed tree is unchanged and nothing is left in parent.
    void expect_untouched(const std::string& why)
    {
        EXPECT_EQ(tree(installed), before) << why;
        EXPECT_EQ(release_kit::leftovers(parent), std::vector<std::string>{}) << why;
    }

    release_kit::Kit kit;
    testing_support::TempDir dir;
    stdfs::path parent = dir / "apps";
    stdfs::path installed = parent / "Tallox";
    stdfs::path new_binary = dir / "new-tallox";
    std::string before;
    int fetches = 0;
};

TEST_F(UpdateInstall, SwapsInTheNewCopyWholeAndTheNextStartSweepsTheOld)
{
    // kit.make builds and signs a package of this version and target around new_binary.
    auto made = kit.make("0.1.54", target, new_binary, "https://h/p.zip");
    auto done =
        update::install(update::real_disk(), installed, kit_layout, offer(made.signature), key(), copy_of(made.zip));
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(read_file(installed / "tallox-bundle.json"), marker("0.1.54"));
    EXPECT_EQ(read_file(installed / "bin" / "tallox"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(testing_support::mode_of(installed / "bin" / "tallox"), 0755u);
    EXPECT_EQ(testing_support::mode_of(installed), 0755u);
    // The kit's package brings its own resource text, replacing the old one.
    EXPECT_EQ(read_file(installed / "Resources" / "templates" / "note.txt"), "resources\n");

    // The old copy waits beside it, whole, until the next start.
    auto staged = release_kit::leftovers(parent);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(tree(parent / staged[0] / "unpacked" / "tallox"), before);

    update::sweep(update::real_disk(), installed, kit_layout);
    EXPECT_EQ(release_kit::leftovers(parent), std::vector<std::string>{});
    EXPECT_EQ(read_file(installed / "tallox-bundle.json"), marker("0.1.54"));
}

TEST_F(UpdateInstall, ARefusedPackageLeavesTheInstalledCopyWhole)
{
    auto good = kit.make("0.1.54", target, new_binary, "https://h/p.zip", "good");
    auto other_version = kit.make("0.1.55", target, new_binary, "https://h/p.zip", "v55");
    auto other_target = kit.make("0.1.54", "linux-aarch64", new_binary, "https://h/p.zip", "arm");

    auto no_marker = layout("no-marker");
    stdfs::remove(no_marker / "tallox" / "tallox-bundle.json");
    auto not_executable = layout("not-executable");
    stdfs::permissions(not_executable / "tallox" / "bin" / "tallox", stdfs::perms(0644));
    auto link = layout("link");
    stdfs::create_symlink("/etc/passwd", link / "tallox" / "Resources" / "passwd");
    auto two_tops = layout("two-tops");
    write_file(two_tops / "other" / "x", "x");
    auto exe_link = layout("exe-link");
    stdfs::remove(exe_link / "tallox" / "bin" / "tallox");
    stdfs::create_symlink("/bin/sh", exe_link / "tallox" / "bin" / "tallox");

    // Names no zip tool writes: made by rewriting a name of equal length.
    auto rewritten = [&](const std::string& name, const std::string& from, const std::string& to) {
        auto stage = layout(name);
        write_file(stage / from, "escape");
        auto zip = zip_of(stage, name);
        auto bytes = read_file(zip);
        for (size_t at; (at = bytes.find(from)) != std::string::npos;)
            bytes.replace(at, from.size(), to);
        write_file(zip, bytes);
        return zip;
    };
    auto dotdot = rewritten("dotdot", "tallox/zz/x", "tallox/../x");
    auto absolute = rewritten("absolute", "tallox/zzzzzz", "/tmp/tallox-x");

    auto truncated = kit.dir() / "truncated.zip";
    // The first half of a genuine package keeps the whole file's signature, which must no longer
    // match.
    write_file(truncated, read_file(good.zip).substr(0, stdfs::file_size(good.zip) / 2));

    struct Case {
        const char* name;
        stdfs::path zip;
        std::string signature;
    };
    auto signed_zip = [&](const stdfs::path& zip) { return Case{"", zip, kit.sign(zip, comment, kit.trusted)}; };
    // The first five cases must fail on their signature or bytes. The rest carry a genuine
    // signature and must fail on their contents: marker, executable, links, tops or climbing
    // names.
    std::vector<Case> cases = {
        {"signed for another version", good.zip, kit.sign(good.zip, "version:0.1.55 target:" + target, kit.trusted)},
        {"signed for another platform", good.zip, kit.sign(good.zip, "version:0.1.54 target:macos-arm64", kit.trusted)},
        {"signed with another key", good.zip, kit.sign(good.zip, comment, kit.other)},
        {"legacy signature", good.zip, kit.sign(good.zip, comment, kit.trusted, true)},
        {"truncated", truncated, good.signature},
        {"marker of another version", other_version.zip, ""},
        {"marker of another platform", other_target.zip, ""},
        {"no marker", zip_of(no_marker, "no-marker"), ""},
        {"bin/tallox not executable", zip_of(not_executable, "not-executable"), ""},
        {"bin/tallox a link", zip_of(exe_link, "exe-link"), ""},
        {"a link inside", zip_of(link, "link"), ""},
        {"two top folders", zip_of(two_tops, "two-tops"), ""},
        {"entry with ..", dotdot, ""},
        {"absolute entry", absolute, ""},
    };
    for (auto& c : cases) {
        // Cases without their own signature get a genuine one for the offer.
        if (c.signature.empty())
            c.signature = signed_zip(c.zip).signature;
        auto done =
            update::install(update::real_disk(), installed, kit_layout, offer(c.signature), key(), copy_of(c.zip));
        EXPECT_FALSE(done) << c.name;
        expect_untouched(c.name);
    }
    // The absolute entry was not written at its own path.
    EXPECT_FALSE(stdfs::exists("/tmp/tallox-x"));
}

// Fails the n-th step that touches the disk and passes every other.
class FaultyDisk : public update::Disk {
public:
    explicit FaultyDisk(int fail_at)
        : m_fail_at(fail_at)
    {
    }
    bool faulted() const { return m_faulted; }

    // Each override runs the real Disk step through step(), so every call counts toward fail_at.
    Result<std::unique_ptr<update::Lock>> lock(const stdfs::path& file) override
    {
        return step([&] { return Disk::lock(file); });
    }
    Result<stdfs::path> make_folder(const stdfs::path& p, std::string_view prefix) override
    {
        return step([&] { return Disk::make_folder(p, prefix); });
    }
    Result<std::string> extract(const stdfs::path& archive, const stdfs::path& into) override
    {
        return step([&] { return Disk::extract(archive, into); });
    }
    Result<std::string> read_file(const stdfs::path& file) override
    {
        return step([&] { return Disk::read_file(file); });
    }
    Result<struct ::stat> status(const stdfs::path& path) override
    {
        return step([&] { return Disk::status(path); });
    }
    Result<void> set_mode(const stdfs::path& path, mode_t mode) override
    {
        return step([&] { return Disk::set_mode(path, mode); });
    }
    Result<void> exchange(const stdfs::path& a, const stdfs::path& b) override
    {
        return step([&] { return Disk::exchange(a, b); });
    }
    Result<void> remove_all(const stdfs::path& path) override
    {
        return step([&] { return Disk::remove_all(path); });
    }

private:
    // Calls are counted from 0; the call whose count equals fail_at returns an error instead of
    // running and marks the disk faulted.
    template <class Step>
    auto step(Step real) -> decltype(real())
    {
        if (m_calls++ == m_fail_at) {
            m_faulted = true;
            return fail("injected fault");
        }
        return real();
    }
    int m_fail_at;
    int m_calls = 0;
    bool m_faulted = false;
};

TEST_F(UpdateInstall, AFaultAtAnyStepLeavesTheInstalledCopyWhole)
{
    auto made = kit.make("0.1.54", target, new_binary, "https://h/p.zip");
    // fail_at rises until a run never reaches it, which must then succeed and ends the loop. Every
    // earlier run must fail and leave the state as before, so each run starts from the same state.
    for (int fail_at = 0;; ++fail_at) {
        FaultyDisk disk(fail_at);
        auto done = update::install(disk, installed, kit_layout, offer(made.signature), key(), copy_of(made.zip));
        if (!disk.faulted()) {
            ASSERT_TRUE(done) << done.error();
            break;
        }
        EXPECT_FALSE(done) << "step " << fail_at;
        expect_untouched("step " + std::to_string(fail_at));
    }
    EXPECT_EQ(read_file(installed / "tallox-bundle.json"), marker("0.1.54"));
}

TEST_F(UpdateInstall, ASecondInstanceHoldingTheLockStopsIt)
{
    auto made = kit.make("0.1.54", target, new_binary, "https://h/p.zip");
    // While the lock at this path is held, install fails before fetching anything.
    auto held = update::real_disk().lock(parent / ".Tallox.update-lock");
    ASSERT_TRUE(held);
    EXPECT_FALSE(
        update::install(update::real_disk(), installed, kit_layout, offer(made.signature), key(), copy_of(made.zip)));
    EXPECT_EQ(fetches, 0);
    expect_untouched("locked");

    // Nor does a start sweep what the lock holder may be staging.
    stdfs::create_directory(parent / ".Tallox.staging-abcdef");
    update::sweep(update::real_disk(), installed, kit_layout);
    EXPECT_TRUE(stdfs::exists(parent / ".Tallox.staging-abcdef"));
    held->reset();
    update::sweep(update::real_disk(), installed, kit_layout);
    EXPECT_FALSE(stdfs::exists(parent / ".Tallox.staging-abcdef"));
}

TEST_F(UpdateInstall, StagingOnAnotherFileSystemInstallsNothing)
{
    struct stat here {
    }, shm{};
    // Skips when either stat fails or parent and /dev/shm share a device.
    if (::stat(parent.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system to stage on";
    // Stages in /dev/shm whatever parent is given, so the staged copy is on another file system;
    // install must refuse and leave no staging there, as the loop below checks.
    struct ElsewhereDisk : update::Disk {
        Result<stdfs::path> make_folder(const stdfs::path&, std::string_view prefix) override
        {
            return Disk::make_folder("/dev/shm", prefix);
        }
    } disk;
    auto made = kit.make("0.1.54", target, new_binary, "https://h/p.zip");
    EXPECT_FALSE(update::install(disk, installed, kit_layout, offer(made.signature), key(), copy_of(made.zip)));
    expect_untouched("another file system");
    for (const auto& entry : stdfs::directory_iterator("/dev/shm"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".Tallox.staging-")) << entry.path();
}

TEST_F(UpdateInstall, AFolderWithoutTheMarkerIsNeverReplacedNorSwept)
{
    // Without the marker the folder is not treated as an installed copy: install refuses before
    // fetching, and sweep leaves the staging-named folder alone.
    stdfs::remove(installed / "tallox-bundle.json");
    stdfs::create_directory(parent / ".Tallox.staging-abcdef");
    before = tree(installed);
    auto made = kit.make("0.1.54", target, new_binary, "https://h/p.zip");
    EXPECT_FALSE(
        update::install(update::real_disk(), installed, kit_layout, offer(made.signature), key(), copy_of(made.zip)));
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(tree(installed), before);
    update::sweep(update::real_disk(), installed, kit_layout);
    EXPECT_TRUE(stdfs::exists(parent / ".Tallox.staging-abcdef"));
}

} // namespace
