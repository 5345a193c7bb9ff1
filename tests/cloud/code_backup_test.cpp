/*
 * Exercises push_code, which zips a project's workspace and uploads it to
 * app-code/user-1/<id>.zip, and the restore that sync runs for a cloud project that has no folder
 * on this machine. The helpers create projects through the app, list an archive's names with
 * unzip, build a zip whose headers understate its size, and serve a cloud that holds one project
 * row with a chosen archive as its backup. The tests cover what a backup leaves out, refusals
 * before any request, wording of upload errors, a round trip between two TestApp instances,
 * hostile archives, git hooks and settings, failed downloads and token renewal. Each failed
 * restore must leave no project folder behind and the cloud's copy unchanged.
 */
#include "cloud_env.h"
#include "zip_writer.h"

#include "cloud/code_backup.h"
#include "core/project.h"
#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

using namespace cloud_test;

namespace {

class Code : public CloudTest {
protected:
    std::filesystem::path workspace(const std::string& id) const
    {
        // Tests write straight into this folder to shape what push_code packs and to read what a
        // restore unpacked.
        return m_app.data_dir() / "projects" / id / "workspace";
    }

    std::string create(const std::string& name)
    {
        // Projects are created through the app, so the workspace starts from the app's template.
        auto p = call(m_app.app(), "create_project", {{"name", name}});
        EXPECT_TRUE(p);
        // EXPECT is used because the helper returns a value. On failure it returns "", so the
        // calls that follow fail visibly.
        return p ? (*p)["id"].get<std::string>() : "";
    }

    // The names inside an archive, sorted.
    std::vector<std::string> entries_of(const std::string& archive)
    {
        // unzip reads a file, so the bytes are written to disk first.
        write_file(m_dir / "listed.zip", archive);
        auto listed = process::run({"unzip", "-Z1", (m_dir / "listed.zip").string()});
        std::vector<std::string> names;
        // If unzip cannot run, the list is empty and every has() check after it fails.
        if (!listed)
            return names;
        std::istringstream in(listed->out);
        for (std::string line; std::getline(in, line);)
            names.push_back(line);
        // Sorting makes the comparisons independent of the order of entries inside the archive.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A backup the zip tool made of 16 MiB of zeros, whose sizes were then
    // changed to claim 1,000 bytes: a few KiB that inflate far past their
    // word.
    std::string lying_bomb()
    {
        // 16 << 20 is 16,777,216 bytes of zeros, which deflate to a few KiB.
        write_file(m_dir / "bomb" / "workspace" / "zeros", std::string(16 << 20, '\0'));
        process::Options in_bomb;
        in_bomb.cwd = m_dir / "bomb";
        // -q keeps zip quiet and -X leaves out extra file attributes.
        auto zipped = process::run({"zip", "-qX", "bomb.zip", "workspace/zeros"}, in_bomb);
        EXPECT_TRUE(zipped && zipped->success());
        std::string archive = read_file(m_dir / "bomb" / "bomb.zip");
        // Each call overwrites a 4-byte little-endian size field in place, so the archive keeps
        // its length.
        auto claim = [&](size_t at) {
            const char small[4] = {char(0xe8), char(0x03), 0, 0}; // 1,000
            archive.replace(at, 4, small, 4);
        };
        // In the ZIP format, the local file header's uncompressed size sits 22 bytes after its
        // signature.
        claim(archive.find("PK\x03\x04") + 22);
        // The central directory header's uncompressed size sits 24 bytes after its signature. Both
        // headers are patched so they agree on 1,000 bytes while the data still inflates to 16
        // MiB.
        claim(archive.find("PK\x01\x02") + 24);
        return archive;
    }

    // A cloud that holds one project with this archive as its backup.
    void serve_backup(const std::string& id, const std::string& archive)
    {
        // The fake's objects map points a storage name at a file, so the archive is written where
        // that entry refers.
        write_file(m_dir / "backup.zip", archive);
        // The row belongs to user-1 and is named Restored; the hostile-archive errors quote that
        // name.
        serve(
            {{"tables", {{"projects", {{{"user_id", "user-1"}, {"id", id}, {"name", "Restored"}, {"bundle_id", ""}}}}}},
             {"objects", {{"app-code/user-1/" + id + ".zip", (m_dir / "backup.zip").string()}}}});
        // Signing in as user-1 lets sync see the row and try to restore it.
        sign_in_seeded();
    }
};

} // namespace

TEST_F(Code, ABackupHoldsTheWorkspaceButNoBuildOutputLinksSpecialFilesOrValues)
{
    serve();
    sign_in_seeded();
    auto id = create("Backed Up");
    auto ws = workspace(id);
    // .git and .tallox-attachments must be kept, while .tallox-build and Env.swift must be left
    // out.
    write_file(ws / ".git" / "HEAD", "ref: refs/heads/main\n");
    write_file(ws / ".tallox-attachments" / "a.png", "png");
    write_file(ws / ".tallox-build" / "build.log", "log");
    write_file(ws / "TalloxApp" / "Env.swift", "let API_KEY = \"secret\"");
    std::filesystem::create_directories(ws / "Empty");
    // Symlinks, both to a folder and to a file, and a FIFO are placed to show that no link or
    // special file enters the archive.
    std::filesystem::create_symlink("/etc", ws / "outside");
    std::filesystem::create_symlink("/etc/passwd", ws / "TalloxApp" / "passwd.swift");
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
    // push_code answers null on success.
    ASSERT_EQ(call(m_app.app(), "push_code", {{"projectId", id}}), json(nullptr));

    auto request = fake().requests().back();
    EXPECT_EQ(request["route"], "object:upload");
    EXPECT_EQ(request["path"], "/storage/v1/object/app-code/user-1/" + id + ".zip");
    EXPECT_EQ(request["content_type"], "application/zip");
    // x_upsert "true" lets a later upload replace the stored object.
    EXPECT_EQ(request["x_upsert"], "true");
    EXPECT_EQ(request["auth"], "ok");

    auto names = entries_of(fake().object("app-code/user-1/" + id + ".zip"));
    auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has("workspace/.git/HEAD"));
    EXPECT_TRUE(has("workspace/.tallox-attachments/a.png"));
    // Folders are entries with a trailing slash, and the empty folder is kept as one.
    EXPECT_TRUE(has("workspace/Empty/"));
    EXPECT_TRUE(has("workspace/TalloxApp/"));
    for (const auto& name : names) {
        // Every entry lives under workspace/, which is also the only root a restore accepts.
        EXPECT_TRUE(name.starts_with("workspace/")) << name;
        EXPECT_FALSE(name.starts_with("workspace/.tallox-build")) << name;
        EXPECT_NE(name, "workspace/TalloxApp/Env.swift");
        EXPECT_NE(name, "workspace/outside");
        EXPECT_NE(name, "workspace/TalloxApp/passwd.swift");
        EXPECT_NE(name, "workspace/pipe");
    }
    // Nothing is left behind in the project folder.
    for (const auto& e : std::filesystem::directory_iterator(ws.parent_path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".zip")) << e.path();
}

TEST_F(Code, ASecondBackupReplacesTheFirst)
{
    serve();
    sign_in_seeded();
    auto id = create("Twice");
    ASSERT_EQ(call(m_app.app(), "push_code", {{"projectId", id}}), json(nullptr));
    // A file added between the two pushes must be in the stored object, which shows the second
    // upload replaced the first.
    write_file(workspace(id) / "TalloxApp" / "New.swift", "struct New {}");
    ASSERT_EQ(call(m_app.app(), "push_code", {{"projectId", id}}), json(nullptr));
    auto names = entries_of(fake().object("app-code/user-1/" + id + ".zip"));
    EXPECT_TRUE(std::find(names.begin(), names.end(), "workspace/TalloxApp/New.swift") != names.end());
}

TEST_F(Code, RefusalsComeBeforeAnyWork)
{
    serve();
    // create_project works while signed out, so the project exists before the refusals are tried.
    auto id = create("Refused");
    auto signed_out = call(m_app.app(), "push_code", {{"projectId", id}});
    // Being signed out is checked first.
    EXPECT_EQ(signed_out.error(), "Sign in to back up your code.");
    sign_in_seeded();
    auto bad = call(m_app.app(), "push_code", {{"projectId", "../x"}});
    // A malformed id is refused with the same text project::check_id gives.
    EXPECT_EQ(bad.error(), project::check_id("../x").error());
    EXPECT_EQ(call(m_app.app(), "push_code", {{"projectId", "not-here"}}).error(),
              "There is no such project on this Mac to back up.");
    // Past the largest backup, refused before it is zipped. The file is
    // sparse: it takes no room on disk.
    {
        std::ofstream(workspace(id) / "huge.bin").close();
        // A single file of exactly max_backup bytes is enough for the size refusal.
        std::filesystem::resize_file(workspace(id) / "huge.bin", cloud::code_backup::max_backup);
    }
    EXPECT_EQ(call(m_app.app(), "push_code", {{"projectId", id}}).error(),
              "This project's code is larger than 4 GiB, the largest backup the cloud keeps.");
    // No request reached the fake, so every refusal happens before zipping or uploading.
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(Code, UploadFailuresAreWordedAsTheServerSaid)
{
    // The first upload gets 413 with a body, and the second has its connection dropped.
    serve({{"scripts", {{"object:upload", {{{"status", 413}, {"raw", "Payload too large"}}, {{"drop", true}}}}}}});
    sign_in_seeded();
    auto id = create("Upload");
    // A server error reads as "status: body".
    EXPECT_EQ(call(m_app.app(), "push_code", {{"projectId", id}}).error(), "413: Payload too large");
    auto dropped = call(m_app.app(), "push_code", {{"projectId", id}});
    ASSERT_FALSE(dropped);
    // A dropped connection gives some non-empty error; its wording is not fixed.
    EXPECT_FALSE(dropped.error().empty());
}

TEST_F(Code, ABackupFromOneMachineRestoresOnAnother)
{
    serve();
    sign_in_seeded();
    auto id = create("Round Trip");
    write_file(workspace(id) / "TalloxApp" / "ContentView.swift", "// mine\n");
    write_file(workspace(id) / "Sources" / "deep" / "File.swift", "let x = 1\n");
    write_file(workspace(id) / ".hidden", "h");
    // A sync runs before the push, and the round trip needs both.
    ASSERT_TRUE(call(m_app.app(), "sync"));
    ASSERT_EQ(call(m_app.app(), "push_code", {{"projectId", id}}), json(nullptr));

    // A second app on the same keychain and fake stands for another machine. Its sync must find
    // and restore the one project.
    TestApp other;
    auto summary = call(other.app(), "sync");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["restored"], 1);
    auto restored = other.data_dir() / "projects" / id / "workspace";
    EXPECT_EQ(read_file(restored / "TalloxApp" / "ContentView.swift"), "// mine\n");
    EXPECT_EQ(read_file(restored / "Sources" / "deep" / "File.swift"), "let x = 1\n");
    EXPECT_EQ(read_file(restored / ".hidden"), "h");
    // Template files stay; no staging folder is left beside the workspace.
    EXPECT_TRUE(std::filesystem::exists(restored / "TalloxApp.xcodeproj"));
    for (const auto& e : std::filesystem::directory_iterator(restored.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tallox-restore")) << e.path();
}

TEST_F(Code, NoBackupLeavesTheTemplateWorkspace)
{
    // The project row has no object under app-code, so sync restores it from the template alone
    // and still counts it as restored.
    serve({{"tables", {{"projects", {{{"user_id", "user-1"}, {"id", "p-1"}, {"name", "P"}, {"bundle_id", ""}}}}}}});
    sign_in_seeded();
    auto summary = call(m_app.app(), "sync");
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["restored"], 1);
    EXPECT_TRUE(std::filesystem::exists(workspace("p-1") / "TalloxApp.xcodeproj"));
}

TEST_F(Code, EveryHostileArchiveIsRefusedWholeAndTheRestoreUndone)
{
    const std::string fine = "workspace/TalloxApp/Fine.swift";
    struct Case {
        const char* what;
        std::string archive;
    };
    // Each archive holds a fine file beside one bad entry, so the refusal must reject the whole
    // archive. 0120777 and 010644 are the Unix modes of a symlink and a FIFO. The extra numbers in
    // the writer cases select the writer named in each case. The last cases are the understated
    // bomb, entries that claim 0xFFFFFFF0 bytes each, and bytes that are no zip at all.
    const Case cases[] = {
        {"absolute path", zip_of({{fine, "ok"}, {"/tmp/tallox-escape", "x"}})},
        {"dot-dot", zip_of({{fine, "ok"}, {"workspace/../../escape", "x"}})},
        {"outside workspace", zip_of({{fine, "ok"}, {"other/file", "x"}})},
        {"link", zip_of({{fine, "ok"}, {"workspace/link", "/etc/passwd", 0120777}})},
        {"fifo", zip_of({{fine, "ok"}, {"workspace/pipe", "", 010644}})},
        // Some unpackers honour Unix modes for these writers too.
        {"link by a BeOS writer", zip_of({{fine, "ok"}, {"workspace/link", "/etc/passwd", 0120777, UINT32_MAX, 16}})},
        {"link by an Atari writer", zip_of({{fine, "ok"}, {"workspace/link", "/etc/passwd", 0120777, UINT32_MAX, 5}})},
        {"link by a VMS writer", zip_of({{fine, "ok"}, {"workspace/link", "/etc/passwd", 0120777, UINT32_MAX, 2}})},
        {"link by an AtheOS writer",
         zip_of({{fine, "ok"}, {"workspace/link", "/etc/passwd", 0120777, UINT32_MAX, 30}})},
        {"lying-size bomb", lying_bomb()},
        {"huge claimed size",
         zip_of({{fine, "ok", 0100644, 0xFFFFFFF0},
                 {"workspace/b", "x", 0100644, 0xFFFFFFF0},
                 {"workspace/c", "x", 0100644, 0xFFFFFFF0}})},
        {"not a zip", "this is not an archive"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh fake and sign-in but keeps the same app data folder. That is why
        // each case must also leave no project folder behind.
        serve_backup("p-1", c.archive);
        // The answer names the project and why; the rest of the sync was done.
        auto summary = call(m_app.app(), "sync");
        ASSERT_FALSE(summary) << c.what;
        EXPECT_TRUE(summary.error().starts_with("Couldn't restore “Restored”: its code backup could not be unpacked ("))
            << c.what << ": " << summary.error();
        // The last route the fake saw is the settings upsert, so sync carried on past the failed
        // restore before answering with an error.
        EXPECT_EQ(fake().routes().back(), "upsert:user_settings") << c.what;
        EXPECT_FALSE(std::filesystem::exists(m_app.data_dir() / "projects" / "p-1")) << c.what;
        // The escape targets of the absolute and dot-dot cases must not exist either.
        EXPECT_FALSE(std::filesystem::exists("/tmp/tallox-escape")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(m_app.data_dir() / "escape")) << c.what;
        // The cloud row is not replaced, so the next sync tries again.
        EXPECT_TRUE(fake().rows("projects").size() == 1) << c.what;
    }
}

TEST_F(Code, ARestoreNeverBringsBackGitHooksOrGitSettings)
{
    // The backup carries a hooks folder and a config file that would run commands. It also holds
    // plain git files that must survive.
    serve_backup("p-1",
                 zip_of({{"workspace/TalloxApp/Mine.swift", "mine"},
                         {"workspace/.git/HEAD", "ref: refs/heads/main\n"},
                         {"workspace/.git/hooks/pre-commit", "#!/bin/sh\ntouch /tmp/hooked\n", 0100755},
                         {"workspace/.git/hooks/", "", 040755},
                         {"workspace/.git/config", "[core]\n\tfsmonitor = touch /tmp/monitored\n"},
                         {"workspace/.git/info/exclude", "# kept\n"}}));
    auto summary = call(m_app.app(), "sync");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["restored"], 1);
    EXPECT_EQ(read_file(workspace("p-1") / "TalloxApp" / "Mine.swift"), "mine");
    EXPECT_EQ(read_file(workspace("p-1") / ".git" / "HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(read_file(workspace("p-1") / ".git" / "info" / "exclude"), "# kept\n");
    // The hooks folder and the git config are both dropped, while HEAD and info/exclude are
    // restored.
    EXPECT_FALSE(std::filesystem::exists(workspace("p-1") / ".git" / "hooks"));
    EXPECT_FALSE(std::filesystem::exists(workspace("p-1") / ".git" / "config"));
}

TEST_F(Code, AFailedDownloadIsUndoneAndTheNextSyncTriesAgain)
{
    // serve_backup is used here only to write backup.zip. The serve call that follows replaces its
    // fake with a scripted one.
    serve_backup("p-1", zip_of({{"workspace/TalloxApp/Mine.swift", "mine"}}));
    serve({{"tables", {{"projects", {{{"user_id", "user-1"}, {"id", "p-1"}, {"name", "P"}, {"bundle_id", ""}}}}}},
           {"objects", {{"app-code/user-1/p-1.zip", (m_dir / "backup.zip").string()}}},
           {"scripts", {{"object:get", {{{"drop", true}}, nullptr}}}}});
    sign_in_seeded();
    auto first = call(m_app.app(), "sync");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("Couldn't restore “P”: its code backup could not be downloaded ("))
        << first.error();
    // The failed download leaves no project folder, so the next sync sees the project as missing
    // again.
    EXPECT_FALSE(std::filesystem::exists(m_app.data_dir() / "projects" / "p-1"));
    auto second = call(m_app.app(), "sync");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["restored"], 1);
    EXPECT_EQ(read_file(workspace("p-1") / "TalloxApp" / "Mine.swift"), "mine");
}

TEST_F(Code, AnErrorAnswerIsNotNoBackupAndNeverLetsTheTemplateReplaceTheCode)
{
    struct Case {
        int status;
        std::string body;
        std::string said; // the body's words
    };
    const Case cases[] = {
        {500, "down", "down"},
        {503, "down", "down"},
        {429, "down", "down"},
        // A page from something in front of the storage, not its own answer.
        {404, "<html><body>404 Not Found</body></html>", "the service could not find what was asked for"},
        {400, "Bad Request", "Bad Request"},
        {404, R"({"statusCode":"404","error":"NoSuchBucket"})", "NoSuchBucket"},
    };
    // Mine.swift is a file the template does not have. Finding it after the restore shows the
    // backup was unpacked, not just the template.
    const std::string mine = "// the user's code\n" + std::string(20000, 'x') + "\n";
    for (const auto& [status, body, said] : cases) {
        SCOPED_TRACE(status);
        SCOPED_TRACE(body);
        write_file(m_dir / "backup.zip", zip_of({{"workspace/TalloxApp/Mine.swift", mine}}));
        // The stored object's size is recorded so the test can show the cloud copy is never
        // overwritten.
        const auto size = std::filesystem::file_size(m_dir / "backup.zip");
        serve({{"tables", {{"projects", {{{"user_id", "user-1"}, {"id", "p-1"}, {"name", "P"}, {"bundle_id", ""}}}}}},
               {"objects", {{"app-code/user-1/p-1.zip", (m_dir / "backup.zip").string()}}},
               {"scripts", {{"object:get", {{{"status", status}, {"raw", body}}, nullptr}}}}});
        sign_in_seeded();
        // A fresh TestApp per case starts with no project folder.
        TestApp here;
        auto first = call(here.app(), "sync");
        ASSERT_FALSE(first);
        // A plain body is quoted as it stands. A JSON body contributes its error value, and an
        // HTML page is replaced by a generic phrase.
        EXPECT_EQ(first.error(),
                  "Couldn't restore “P”: its code backup could not be downloaded (" + std::to_string(status) + ": "
                      + said + ").");
        EXPECT_FALSE(std::filesystem::exists(here.data_dir() / "projects" / "p-1"));
        // Nothing here to push over the cloud's copy.
        EXPECT_FALSE(call(here.app(), "push_code", {{"projectId", "p-1"}}));
        EXPECT_EQ(fake().state()["objects"]["app-code/user-1/p-1.zip"], size);

        auto second = call(here.app(), "sync");
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ((*second)["restored"], 1);
        EXPECT_EQ(read_file(here.data_dir() / "projects" / "p-1" / "workspace" / "TalloxApp" / "Mine.swift"), mine);
        // The next backup carries the user's code, not the template alone.
        ASSERT_EQ(call(here.app(), "push_code", {{"projectId", "p-1"}}), json(nullptr));
        // After the real restore, the next backup must carry the user's file.
        EXPECT_NE(fake().object("app-code/user-1/p-1.zip").find("workspace/TalloxApp/Mine.swift"), std::string::npos);
    }
}

TEST_F(Code, ARefusedTokenIsRenewedOnceAndTheDownloadTriedAgain)
{
    serve_backup("p-1", zip_of({{"workspace/TalloxApp/Mine.swift", "mine"}}));
    serve({{"tables", {{"projects", {{{"user_id", "user-1"}, {"id", "p-1"}, {"name", "P"}, {"bundle_id", ""}}}}}},
           {"objects", {{"app-code/user-1/p-1.zip", (m_dir / "backup.zip").string()}}},
           {"scripts", {{"object:get", {{{"status", 401}, {"raw", "{\"message\":\"JWT expired\"}"}}, nullptr}}}}});
    sign_in_seeded();
    auto summary = call(m_app.app(), "sync");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["restored"], 1);
    EXPECT_EQ(read_file(workspace("p-1") / "TalloxApp" / "Mine.swift"), "mine");
    auto routes = fake().routes();
    // The refusal triggers exactly one token refresh followed by exactly one retry of the
    // download.
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "token:refresh_token"), 1);
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "object:get"), 2);
}

TEST_F(Code, TheStoragesOwnNotFoundIsNoBackup)
{
    // The storage's own JSON body with error not_found is read as "no backup", unlike the
    // NoSuchBucket and HTML cases above.
    const json not_found = {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}};
    for (int status : {404, 400}) {
        SCOPED_TRACE(status);
        serve({{"tables", {{"projects", {{{"user_id", "user-1"}, {"id", "p-1"}, {"name", "P"}, {"bundle_id", ""}}}}}},
               {"scripts", {{"object:get", {{{"status", status}, {"json", not_found}}}}}}});
        sign_in_seeded();
        TestApp here;
        // Under either status, the project is restored from the template and sync succeeds.
        auto summary = call(here.app(), "sync");
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ((*summary)["restored"], 1);
        EXPECT_TRUE(
            std::filesystem::exists(here.data_dir() / "projects" / "p-1" / "workspace" / "TalloxApp.xcodeproj"));
    }
}
