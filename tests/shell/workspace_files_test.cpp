// Files the coding agent can write, as the page's commands meet them: huge
// ones, pipes and links out each get a clear answer, and the process never
// holds more than a small part of a huge file.

#include "config/app_config.h"
#include "headless_fixture.h"
#include "large_files.h"
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using headless_test::Headless;
using testing_support::TempDir;
using testing_support::write_file;

namespace workspace_files {

namespace stdfs = std::filesystem;

constexpr off_t gib = off_t(1) << 30;

std::string new_project(const Headless& h)
{
    json project = h.invoke("create_project", {{"name", "Shop"}});
    EXPECT_EQ(project["ok"], true) << project.dump();
    return project["value"].value("id", "");
}

json failure(const std::string& message)
{
    return json{{"ok", false}, {"error", message}};
}

json shot(const std::string& name, const std::string& caption)
{
    return json{{"name", name},
                {"src", "data:image/png;base64," + base64::encode(large_files::png_head(10, 20))},
                {"caption", caption},
                {"width", 10},
                {"height", 20}};
}

} // namespace workspace_files

using namespace workspace_files;

// A 1 GiB file (sparse: it costs no disk) and a pipe nobody writes at every
// file of the workspace a command reads: each command answers at once,
// naming the file where it fails, and the process's memory stays far below
// the huge file's size.
TEST(WorkspaceFiles, HugeFilesAndPipesAreAnsweredWithoutBeingRead)
{
    Headless h({}, {{config::supabase_api_env, "http://127.0.0.1:1"}});
    ASSERT_NE(h.port, 0) << h.first_line;
    const auto not_read = [](const std::string& file, const std::string& why) {
        return failure("Couldn't read " + file + " in the workspace: " + why);
    };
    const std::string pipe = "It is not a regular file.";
    const json one_shot = json{{"ok", true}, {"value", json::array({shot("shot-1.png", "")})}};
    struct Case {
        std::string file; // in the workspace
        std::string head;
        std::string command;
        json huge;
        json piped;
    };
    const std::string icon = "TalloxApp/Assets.xcassets/AppIcon.appiconset/AppIcon.png";
    const Case cases[] = {
        {".tallox-build/thumbnail.png", large_files::png_head(10, 20), "project_thumbnail",
         not_read(".tallox-build/thumbnail.png", "It is larger than 16777216 bytes."),
         not_read(".tallox-build/thumbnail.png", pipe)},
        {icon, large_files::png_head(1024, 1024), "get_app_icon", not_read(icon, "It is larger than 16777216 bytes."),
         not_read(icon, pipe)},
        {"TalloxApp/Huge.swift", "import CoreLocation\n", "detect_permissions",
         not_read("TalloxApp/Huge.swift", "It is larger than 524288 bytes."), not_read("TalloxApp/Huge.swift", pipe)},
        {"supabase/schema.sql", "create table t (id int);\n", "provision_supabase",
         not_read("supabase/schema.sql", "It is larger than 4194304 bytes."), not_read("supabase/schema.sql", pipe)},
        // A capture that cannot be one is left out of the list, as any file
        // that is not a usable screenshot is: the others still show.
        {".tallox-build/screenshots/shot-2.png", large_files::png_head(10, 20), "list_shots", one_shot, one_shot},
        // Captions that cannot be read are no captions; the shots still show.
        {".tallox-build/screenshots/captions.json", R"({"shot-1.png":"Hi")", "list_shots", one_shot, one_shot},
        // Only the log's end is read; this one shows no error.
        {".tallox-build/build.log", "error: early\n", "fix_build",
         failure("The last build log doesn't show any errors to fix."), not_read(".tallox-build/build.log", pipe)},
    };
    for (const auto& c : cases)
        for (bool piped : {false, true}) {
            const std::string id = new_project(h);
            const auto workspace = project_dir(h, id) / "workspace";
            write_file(workspace / ".tallox-build/screenshots/shot-1.png", large_files::png_head(10, 20));
            if (piped) {
                stdfs::create_directories((workspace / c.file).parent_path());
                stdfs::remove(workspace / c.file);
                ASSERT_EQ(::mkfifo((workspace / c.file).c_str(), 0600), 0) << c.file;
            } else {
                large_files::sparse_file(workspace / c.file, gib, c.head);
            }
            json args = {{"projectId", id}};
            if (c.command == "project_thumbnail")
                args = {{"id", id}};
            if (c.command == "fix_build")
                args.update({{"engine", "claude-code"}, {"model", nullptr}, {"device", nullptr}});
            EXPECT_EQ(h.invoke(c.command, args), piped ? c.piped : c.huge) << c.file << (piped ? " (pipe)" : "");
        }
    // Far below the 1 GiB that reading any one of them whole would take.
    if (large_files::memory_is_measured) {
        EXPECT_LT(large_files::peak_memory(h.pid()), size_t(256) << 20);
    }
}

// A Swift file the agent linked in from outside the workspace is not read:
// what it uses is not a permission of the app.
TEST(WorkspaceFiles, ASwiftFileLinkedFromOutsideIsNotRead)
{
    Headless h;
    ASSERT_NE(h.port, 0) << h.first_line;
    const std::string id = new_project(h);
    TempDir outside;
    write_file(outside / "Planted.swift", "import CoreLocation\nlet m = CLLocationManager()\n");
    stdfs::create_symlink(outside / "Planted.swift", project_dir(h, id) / "workspace/TalloxApp/Planted.swift");
    stdfs::create_directory_symlink(outside.path(), project_dir(h, id) / "workspace/TalloxApp/Planted");

    EXPECT_EQ(h.invoke("detect_permissions", {{"projectId", id}}), (json{{"ok", true}, {"value", json::array()}}));
}
