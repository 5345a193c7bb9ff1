/*
 * Tests the codeview commands on project p1's workspace: list_code returns a JSON tree,
 * read_code_file returns a file's text for preview, and write_code_file replaces files that
 * already exist. The fixture fills the workspace with sources next to build output, version
 * control data, dot-prefixed tool folders and zips, rules files and Env.swift, and makes a
 * separate folder outside the project. flat turns the tree into ordered strings, so ordering, what
 * is hidden, how links are followed, path checks, permissions, bad ids and a rename race can each
 * be checked by comparing lists or messages.
 */
#include "agent/codeview.h"

#include "command_call.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// The system message for a missing path, which the commands pass through.
const std::string not_found = "No such file or directory";

// A project "p1" whose workspace holds what an agent, a build and git leave
// behind, plus links in and out of it.
class CodeView : public ::testing::Test {
protected:
    CodeView()
    {
        // Of the entries below, only the capitalised Build folder, TalloxApp/ContentView.swift,
        // zeta, alpha.txt and Zebra.swift are expected to be listed. Lowercase build output,
        // DerivedData, .git, the dot-prefixed tool entries, .DS_Store, Env.swift and the rules
        // files must stay out of the tree.
        write_file(project() / "project.json", "{\"id\":\"p1\"}");
        write_file(ws() / "TalloxApp/ContentView.swift", "struct ContentView {}\n");
        write_file(ws() / "TalloxApp/Env.swift", "let key = \"secret\"\n");
        write_file(ws() / "TalloxApp/CLAUDE.md", "rules");
        write_file(ws() / "TalloxApp/build/out.o", "obj");
        write_file(ws() / "alpha.txt", "a");
        write_file(ws() / "Zebra.swift", "z");
        write_file(ws() / "zeta/inner.swift", "i");
        write_file(ws() / "Build/keep.swift", "k");
        write_file(ws() / "build/out.o", "o");
        write_file(ws() / "DerivedData/x", "x");
        write_file(ws() / ".git/config", "[core]\n");
        write_file(ws() / ".tallox-build/build.log", "log");
        write_file(ws() / ".tallox-attachments/a.png", "png");
        write_file(ws() / ".tallox-code.zip", "zip");
        write_file(ws() / ".tallox-restore.zip", "zip");
        write_file(ws() / ".DS_Store", "ds");
        write_file(ws() / "Env.swift", "e");
        write_file(ws() / "CLAUDE.md", "c");
        write_file(ws() / "AGENTS.md", "a");
        write_file(ws() / "GEMINI.md", "g");
        write_file(m_outside / "outside.txt", "outside");
    }

    stdfs::path project() { return m_app.data_dir() / "projects" / "p1"; }
    stdfs::path ws() { return project() / "workspace"; }
    app::App& app() { return m_app.app(); }

    Result<json> run(const std::string& command, json args)
    {
        // Every command gets projectId "p1", which overrides any value in args.
        args["projectId"] = "p1";
        return call(app(), command, std::move(args));
    }

    // Owns the application data folder; the workspace lives under it.
    TestApp m_app;
    // A folder outside the project, used as the target of links and absolute paths that must be
    // refused.
    TempDir m_outside;
};

// The tree as "path/" for folders and "path" for files, depth first.
void flatten(const json& nodes, std::vector<std::string>& out)
{
    // Each node is pushed before its children, giving a depth-first preorder in the tree's own
    // sibling order.
    for (const auto& n : nodes) {
        bool dir = n.at("is_dir").get<bool>();
        out.push_back(n.at("path").get<std::string>() + (dir ? "/" : ""));
        if (!dir) {
            // A file node must still carry an empty children array.
            EXPECT_TRUE(n.at("children").empty());
        }
        flatten(n.at("children"), out);
    }
}

std::vector<std::string> flat(const json& tree)
{
    std::vector<std::string> out;
    flatten(tree, out);
    return out;
}

} // namespace

TEST_F(CodeView, TreeListsFoldersFirstAndLeavesOutPrivateAndProtectedNames)
{
    // Folders come before files, and each group is sorted without regard to case (alpha.txt before
    // Zebra.swift). The filter on build is case-sensitive, since Build/ is kept while build/ is
    // dropped.
    auto tree = run("list_code", json::object());
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(flat(*tree),
              (std::vector<std::string>{
                  "Build/",
                  "Build/keep.swift",
                  "TalloxApp/",
                  "TalloxApp/ContentView.swift",
                  "zeta/",
                  "zeta/inner.swift",
                  "alpha.txt",
                  "Zebra.swift",
              }));
    // Nodes carry a bare name besides the path relative to the workspace.
    const json& first = (*tree)[0];
    EXPECT_EQ(first.at("name"), "Build");
    EXPECT_EQ(first.at("children")[0].at("name"), "keep.swift");
}

TEST_F(CodeView, NamesDifferingOnlyInCaseKeepTheListingOrder)
{
    // b.txt and B.txt differ only in case, so their order cannot come from the case-insensitive
    // sort.
    write_file(ws() / "notes/b.txt", "1");
    write_file(ws() / "notes/B.txt", "2");
    write_file(ws() / "notes/a.txt", "3");
    std::vector<std::string> listed;
    // The expected order is the one directory_iterator gives here. a.txt is skipped because it
    // sorts first in any case.
    for (const auto& e : stdfs::directory_iterator(ws() / "notes"))
        if (e.path().filename() != "a.txt")
            listed.push_back("notes/" + e.path().filename().string());

    // build_tree takes the folder and the prefix to put before each path it returns.
    auto nodes = codeview::build_tree(ws() / "notes", "notes");
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].path, "notes/a.txt");
    EXPECT_EQ((std::vector<std::string>{nodes[1].path, nodes[2].path}), listed);
}

TEST_F(CodeView, LinksToFoldersInsideAreFollowedButNeverOutOrRoundInACycle)
{
    // inside-link is expanded under its own path, zeta/loop points back at the root, outside-link
    // leaves the workspace, git-link reaches a hidden folder, and broken-link has no target.
    stdfs::create_directory_symlink(ws() / "zeta", ws() / "inside-link");
    stdfs::create_directory_symlink(m_outside.path(), ws() / "outside-link");
    stdfs::create_directory_symlink(ws(), ws() / "zeta/loop");
    stdfs::create_directory_symlink(ws() / ".git", ws() / "git-link");
    stdfs::create_symlink(ws() / "nowhere", ws() / "broken-link");

    auto tree = run("list_code", json::object());
    ASSERT_TRUE(tree) << tree.error();
    // A link to an inside folder is listed with its contents. A loop back to the root is listed as
    // a folder but never expanded, so it cannot recurse. A link leading out, or into .git, shows
    // as an empty folder. A broken link is listed as a file. Link names sort with the other
    // folders regardless of case.
    EXPECT_EQ(flat(*tree),
              (std::vector<std::string>{
                  "Build/",
                  "Build/keep.swift",
                  "git-link/",
                  "inside-link/",
                  "inside-link/loop/",
                  "inside-link/inner.swift",
                  "outside-link/",
                  "TalloxApp/",
                  "TalloxApp/ContentView.swift",
                  "zeta/",
                  "zeta/loop/",
                  "zeta/inner.swift",
                  "alpha.txt",
                  "broken-link",
                  "Zebra.swift",
              }));
}

TEST_F(CodeView, MissingWorkspaceListsNothing)
{
    // With no workspace the tree is an empty array, not an error, while a read still fails with
    // the system message.
    stdfs::remove_all(ws());
    auto tree = run("list_code", json::object());
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(*tree, json::array());
    EXPECT_EQ(run("read_code_file", {{"path", "alpha.txt"}}).error(), not_found);
}

TEST_F(CodeView, ReadingFollowsThePathChecks)
{
    // A file of exactly max_preview_bytes is still readable; one byte more is refused.
    write_file(ws() / "exact.txt", std::string(codeview::max_preview_bytes, 'x'));
    write_file(ws() / "over.txt", std::string(codeview::max_preview_bytes + 1, 'x'));
    write_file(ws() / "image.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    stdfs::create_symlink(ws() / "TalloxApp/Env.swift", ws() / "settings.swift");
    stdfs::create_symlink(ws() / "TalloxApp/ContentView.swift", ws() / "view-link.swift");
    stdfs::create_directory_symlink(m_outside.path(), ws() / "outside-link");
    stdfs::create_directory_symlink(ws() / ".git", ws() / "git-link");
    // A FIFO checks that a special file is refused with a system error rather than read.
    ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);

    const std::string content = "struct ContentView {}\n";
    struct Case {
        std::string path;
        std::string expected; // the text, or the message
        bool ok;
    };
    // Relative and absolute paths inside both work, and a link inside may lead to an inside file.
    // ".." escapes are refused even through a real folder, as are absolute paths outside and links
    // leading out. Hidden names are checked on the resolved target too, so links to Env.swift or
    // into .git are hidden. Other failures return the system messages for a missing file, a
    // directory and an invalid argument.
    const Case cases[] = {
        {"TalloxApp/ContentView.swift", content, true},
        {(ws() / "TalloxApp/ContentView.swift").string(), content, true},
        {"view-link.swift", content, true},
        {"exact.txt", std::string(codeview::max_preview_bytes, 'x'), true},
        {"over.txt", "File is too large to preview.", false},
        {"image.png", "Binary file — can't preview.", false},
        {"../project.json", "Path is outside the project.", false},
        {"TalloxApp/../../project.json", "Path is outside the project.", false},
        {(m_outside / "outside.txt").string(), "Path is outside the project.", false},
        {"outside-link/outside.txt", "Path is outside the project.", false},
        {"TalloxApp/Env.swift", "This file is hidden.", false},
        {"settings.swift", "This file is hidden.", false},
        {"GEMINI.md", "This file is hidden.", false},
        {".git/config", "This file is hidden.", false},
        {"git-link/config", "This file is hidden.", false},
        {".tallox-build/build.log", "This file is hidden.", false},
        {".tallox-attachments/a.png", "This file is hidden.", false},
        {"missing.swift", not_found, false},
        {"TalloxApp", "Is a directory", false},
        {"pipe", "Invalid argument", false},
    };
    for (const auto& c : cases) {
        auto got = run("read_code_file", {{"path", c.path}});
        if (c.ok) {
            ASSERT_TRUE(got) << c.path << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << c.path;
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error(), c.expected) << c.path;
        }
    }
}

TEST_F(CodeView, WritingReplacesOnlyExistingFilesInsideAndKeepsTheirMode)
{
    ::chmod((ws() / "TalloxApp/ContentView.swift").c_str(), 0750);
    auto saved = run("write_code_file", {{"path", "TalloxApp/ContentView.swift"}, {"content", "new\n"}});
    ASSERT_TRUE(saved) << saved.error();
    // A successful write answers null.
    EXPECT_EQ(*saved, nullptr);
    EXPECT_EQ(read_file(ws() / "TalloxApp/ContentView.swift"), "new\n");
    struct stat st { };
    ASSERT_EQ(::stat((ws() / "TalloxApp/ContentView.swift").c_str(), &st), 0);
    // Masking with 07777 compares all permission bits, including the special ones.
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Through a link inside the workspace: the file changes, the link stays.
    stdfs::create_symlink(ws() / "alpha.txt", ws() / "alpha-link.txt");
    // Writing through a link changes the target's content while the link stays a link.
    ASSERT_TRUE(run("write_code_file", {{"path", "alpha-link.txt"}, {"content", "via link"}}));
    EXPECT_EQ(read_file(ws() / "alpha.txt"), "via link");
    EXPECT_TRUE(stdfs::is_symlink(ws() / "alpha-link.txt"));
}

TEST_F(CodeView, WritingRefusals)
{
    stdfs::create_symlink(ws() / "TalloxApp/Env.swift", ws() / "settings.swift");
    struct Case {
        std::string path;
        std::string message;
        stdfs::path untouched; // must keep its content
    };
    // Only existing files can be written, so a new path fails as missing and is not created. Rules
    // files, links to hidden files and .git files are "read-only" for writing, where reading calls
    // them hidden. Paths leading out of the project are refused.
    const Case cases[] = {
        {"TalloxApp/New.swift", not_found, {}},
        {"AGENTS.md", "This file is read-only.", ws() / "AGENTS.md"},
        {"settings.swift", "This file is read-only.", ws() / "TalloxApp/Env.swift"},
        {".git/config", "This file is read-only.", ws() / ".git/config"},
        {"../project.json", "Path is outside the project.", project() / "project.json"},
        {(m_outside / "outside.txt").string(), "Path is outside the project.", m_outside / "outside.txt"},
    };
    for (const auto& c : cases) {
        // Each refused write must leave the target's earlier content unchanged.
        std::string before = c.untouched.empty() ? "" : read_file(c.untouched);
        auto got = run("write_code_file", {{"path", c.path}, {"content", "overwritten"}});
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error(), c.message) << c.path;
        if (!c.untouched.empty()) {
            EXPECT_EQ(read_file(c.untouched), before) << c.path;
        }
    }
    EXPECT_FALSE(stdfs::exists(ws() / "TalloxApp/New.swift"));
}

TEST_F(CodeView, ReadOnlyFileIsNotReplaced)
{
    ::chmod((ws() / "alpha.txt").c_str(), 0444);
    // Without root, the chmod alone blocks the write and the system message comes back.
    if (::geteuid() != 0) {
        auto got = run("write_code_file", {{"path", "alpha.txt"}, {"content", "changed"}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Permission denied");
        EXPECT_EQ(read_file(ws() / "alpha.txt"), "a");
        return;
    }
    // Root may write any file, so the write is tried by an unprivileged child
    // in a folder that child may write: only the refusal of the read-only
    // file stands between it and a rename over that file.
    const auto top = m_app.data_dir().parent_path(); // the test's own temporary folder
    // Walks from the workspace up to and including the test's temporary folder: the workspace
    // becomes writable by anyone so the child could create and rename files in it, and each parent
    // only traversable.
    for (auto folder = ws(); folder != top.parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), folder == ws() ? 0777 : 0755);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 3 marks a failed drop of privileges, so root powers never stay in effect for
        // the write.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        // Calls write_code_file directly; the child only needs the answer, which it turns into an
        // exit code.
        auto got = codeview::write_code_file(app(), "p1", "alpha.txt", "changed");
        ::_exit(got ? 1 : got.error() == "Permission denied" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written, 2: another error, 3: could not drop root";
    // Whatever the child reported, the file must keep its content.
    EXPECT_EQ(read_file(ws() / "alpha.txt"), "a");
}

TEST_F(CodeView, BadProjectIdsAndMissingDataFolder)
{
    // Ids with "..", empty ids, uppercase ids and ids with a slash are all refused with bad_id by
    // every command.
    for (std::string id : {"../p1", "", "P1", "p1/workspace"}) {
        EXPECT_EQ(call(app(), "list_code", {{"projectId", id}}).error(), bad_id) << id;
        EXPECT_EQ(call(app(), "read_code_file", {{"projectId", id}, {"path", "alpha.txt"}}).error(), bad_id);
        EXPECT_EQ(call(app(), "write_code_file", {{"projectId", id}, {"path", "alpha.txt"}, {"content", ""}}).error(),
                  bad_id);
    }
    app::App no_data;
    // An App built without a data folder fails with its own message before any id or path checks.
    EXPECT_EQ(call(no_data, "list_code", {{"projectId", "p1"}}).error(), "Couldn't find the application data folder.");
}

// A folder of the path swapped for a link to the outside, as fast as it can,
// while the page saves and reads a file in it: the check and the open are one
// step, so nothing outside is read, replaced or left behind.
TEST_F(CodeView, FolderSwappedForALinkWhileSavingNeverReachesOutside)
{
    write_file(ws() / "swap/f.swift", "inside");
    write_file(m_outside / "f.swift", "OUTSIDE");
    // alt is a link to the outside folder; the swapper trades it with the real swap folder.
    stdfs::create_directory_symlink(m_outside.path(), ws() / "alt");
    auto outside_before = std::vector<std::string>{};
    // A snapshot of every outside file as name=content, compared after the race.
    for (auto& e : stdfs::directory_iterator(m_outside.path()))
        outside_before.push_back(e.path().filename().string() + "=" + read_file(e.path()));

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done)
            ::renameat2(AT_FDCWD, (ws() / "swap").c_str(), AT_FDCWD, (ws() / "alt").c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < 1000; ++i) {
        (void)run("write_code_file", {{"path", "swap/f.swift"}, {"content", "saved " + std::to_string(i)}});
        auto read = run("read_code_file", {{"path", "swap/f.swift"}});
        if (read) {
            // A read that succeeds must come from the inside file, never the outside one.
            EXPECT_NE(*read, "OUTSIDE");
        }
    }
    done = true;
    // The swapper is stopped and joined before the outside folder is inspected, so the listing is
    // stable.
    swapper.join();

    std::vector<std::string> outside_after;
    for (auto& e : stdfs::directory_iterator(m_outside.path()))
        outside_after.push_back(e.path().filename().string() + "=" + read_file(e.path()));
    // Directory order is unspecified, so both snapshots are sorted. Equal lists mean nothing
    // outside was changed, replaced or added, including leftover temporary files.
    std::sort(outside_before.begin(), outside_before.end());
    std::sort(outside_after.begin(), outside_after.end());
    EXPECT_EQ(outside_after, outside_before);
}
