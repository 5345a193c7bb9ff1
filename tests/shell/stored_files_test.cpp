// Every command that reads a stored file to change it, show it or send it
// on, against every way the file can be there and unusable: each answers a
// message naming the file, and the file stays byte for byte.

#include "command_call.h"
#include "core/project.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// What is at the file's name.
enum class Fault { CutShort, TooDeep, Folder, Pipe, WrongType };

// The names are used only in SCOPED_TRACE labels, so a failure says which file, command and fault
// were involved.
std::string fault_name(Fault fault)
{
    switch (fault) {
    case Fault::CutShort:
        return "cut short";
    case Fault::TooDeep:
        return "nested too deep";
    case Fault::Folder:
        return "a folder";
    case Fault::Pipe:
        return "a pipe (cannot be opened as a file)";
    case Fault::WrongType:
        return "a field of the wrong type";
    }
    // Reached only for a value outside the enum.
    return "";
}

// Puts the fault in place; answers what the file held, for the comparison
// after ("" for a folder or a pipe).
std::string plant(const stdfs::path& file, Fault fault, const std::string& whole, const std::string& wrong_type)
{
    // Clears the previous fault first, since a folder or a pipe left at the name would stop the
    // next plant; the parent may be several levels deep, as with captions.json.
    stdfs::remove_all(file);
    stdfs::create_directories(file.parent_path());
    switch (fault) {
    case Fault::CutShort:
        // Keeps the first half, e.g. 10 of 20 characters, so the closing bracket is lost and the
        // text no longer parses.
        write_file(file, whole.substr(0, whole.size() / 2));
        return whole.substr(0, whole.size() / 2);
    case Fault::TooDeep: {
        // Well-formed JSON nested 600 levels deep; the test expects every reader to refuse it
        // rather than accept it.
        std::string deep = std::string(600, '[') + std::string(600, ']');
        write_file(file, deep);
        return deep;
    }
    case Fault::Folder:
        // A file inside the folder lets expect_unchanged prove the folder was not removed or
        // replaced.
        stdfs::create_directory(file);
        write_file(file / "inside", "mine");
        return "";
    case Fault::Pipe:
        ::mkfifo(file.c_str(), 0600);
        // A pipe holds nothing to compare, so only its kind is checked afterwards.
        return "";
    case Fault::WrongType:
        write_file(file, wrong_type);
        return wrong_type;
    }
    return "";
}

// The file is still what `plant` left.
void expect_unchanged(const stdfs::path& file, Fault fault, const std::string& held)
{
    // A folder and a pipe are checked by kind and contents; every other fault must match byte for
    // byte.
    if (fault == Fault::Folder) {
        EXPECT_TRUE(stdfs::is_directory(file));
        EXPECT_EQ(read_file(file / "inside"), "mine");
    } else if (fault == Fault::Pipe) {
        EXPECT_TRUE(stdfs::is_fifo(file));
    } else {
        EXPECT_EQ(read_file(file), held);
    }
}

} // namespace

// Each case first runs on a good file, then under each fault, then with the file removed.
TEST(StoredFiles, AFileThatCannotBeReadIsNeverWrittenOverAndNamedInTheMessage)
{
    struct Case {
        const char* what;
        std::string relative; // under the project folder, or "" + data folder name
        bool in_project;
        std::string whole; // a good file of this kind
        std::string wrong_type;
        std::string command;
        json args; // "P" stands for the project id
        // Whether the command succeeds with a good or a missing file alone
        // (one that needs a team or a device run does not).
        bool runs_alone = true;
    };
    // A good settings file with all five fields set, so a command that needs any one of them can
    // run on it.
    const std::string settings =
        R"({"team_id":"TEAM","bundle_prefix":"com.me","api_key_id":"K","api_issuer_id":"I","device_team_id":"D"})";
    const std::string distribution = R"({"version":"1.2","build":7,"permissions":{"K":"v"}})";
    // One file appears in several rows because each command reads it on its own path, and every
    // path must refuse a broken file.
    const Case cases[] = {
        {"settings",
         "settings.json",
         false,
         settings,
         R"({"team_id":null,"bundle_prefix":"com.me"})",
         "set_device_team",
         {{"teamId", "NEW"}}},
        {"settings",
         "settings.json",
         false,
         settings,
         R"({"team_id":null,"bundle_prefix":"com.me"})",
         "set_settings",
         {{"teamId", "NEW"}, {"bundlePrefix", "com.new"}}},
        {"settings",
         "settings.json",
         false,
         settings,
         R"({"team_id":null,"bundle_prefix":"com.me"})",
         "set_api_key",
         {{"keyId", "NEW"}, {"issuerId", "ISS"}, {"p8", "key"}}},
        {"settings", "settings.json", false, settings, R"(["TEAM"])", "get_settings", json::object()},
        {"settings", "settings.json", false, settings, R"({"api_key_id":1})", "has_api_key", json::object()},
        // Never the default prefix in place of one the user may have set.
        {"settings",
         "settings.json",
         false,
         settings,
         R"({"bundle_prefix":["com.me"]})",
         "create_project",
         {{"name", "Other"}}},
        {"settings",
         "settings.json",
         false,
         settings,
         R"({"team_id":1})",
         "distribution_checklist",
         {{"projectId", "P"}}},
        {"settings", "settings.json", false, settings, R"({"team_id":1})", "ship", {{"projectId", "P"}}, false},
        {"settings",
         "settings.json",
         false,
         settings,
         R"({"device_team_id":1})",
         "rebuild",
         {{"projectId", "P"}, {"device", "00008110-ABC"}},
         false},
        {"chat",
         "chat.json",
         true,
         R"([{"role":"user","text":"hello there"}])",
         R"({"role":"user","text":"hello there"})",
         "load_chat",
         {{"projectId", "P"}}},
        {"environment keys",
         "env.json",
         true,
         R"(["API_KEY","OTHER"])",
         R"(["API_KEY",2])",
         "set_env",
         {{"projectId", "P"}, {"key", "NEW"}, {"value", "v"}}},
        {"environment keys",
         "env.json",
         true,
         R"(["API_KEY","OTHER"])",
         R"(["API_KEY",2])",
         "delete_env",
         {{"projectId", "P"}, {"key", "API_KEY"}}},
        {"environment keys",
         "env.json",
         true,
         R"(["API_KEY","OTHER"])",
         R"(["API_KEY",2])",
         "get_env",
         {{"projectId", "P"}}},
        {"distribution",
         "distribution.json",
         true,
         distribution,
         R"({"version":"1.2","build":"7"})",
         "set_distribution",
         {{"projectId", "P"}, {"version", "2.0"}, {"build", 8}}},
        {"distribution",
         "distribution.json",
         true,
         distribution,
         R"({"version":"1.2","build":"7"})",
         "get_distribution",
         {{"projectId", "P"}}},
        {"captions",
         "workspace/.tallox-build/screenshots/captions.json",
         true,
         R"({"a.png":"Kept"})",
         R"({"a.png":3})",
         "save_caption",
         {{"projectId", "P"}, {"name", "b.png"}, {"caption", "New"}}},
        {"store texts",
         "aso.json",
         true,
         R"({"title":"T","subtitle":"S","description":"D","promotional":"P","keywords":"K"})",
         R"({"title":1,"subtitle":"S","description":"D","promotional":"P","keywords":"K"})",
         "get_aso",
         {{"projectId", "P"}}},
        {"brand kit",
         "brand.json",
         true,
         R"({"palette":["red"],"headingFont":"a","bodyFont":"b","voice":"c","tagline":"d","handle":"@e","profileName":"f","bio":"g"})",
         R"({"palette":"red","headingFont":"a","bodyFont":"b","voice":"c","tagline":"d","handle":"@e","profileName":"f","bio":"g"})",
         "get_brand",
         {{"projectId", "P"}}},
        {"posts",
         "posts.json",
         true,
         R"([{"headline":"H","caption":"C"}])",
         R"([{"headline":"H","caption":5}])",
         "get_posts",
         {{"projectId", "P"}}},
    };
    // Every row supplies a wrong_type text, but the loop still skips WrongType wherever one is
    // empty.
    const Fault faults[] = {Fault::CutShort, Fault::TooDeep, Fault::Folder, Fault::Pipe, Fault::WrongType};

    TempDir keychain;
    ScopedEnv keychain_dir("TALLOX_KEYCHAIN_DIR", keychain.path().string());
    ScopedEnv path("PATH", standins_dir().string() + ":" + std::getenv("PATH"));
    TestApp t;
    auto p = project::create_project(t.app(), "Stored");
    ASSERT_TRUE(p) << p.error();
    const auto project_dir = t.data_dir() / "projects" / p->id;
    // Returns 0 when list_projects fails; the count shows that a create_project refused over
    // unreadable settings added no project.
    auto project_count = [&] {
        auto listed = call(t.app(), "list_projects");
        return listed ? listed->size() : size_t(0);
    };
    for (const auto& c : cases) {
        json args = c.args;
        // "P" in the row's arguments becomes the real project id.
        if (args.contains("projectId"))
            args["projectId"] = p->id;
        const auto file = c.in_project ? project_dir / c.relative : t.data_dir() / c.relative;
        // The command works on a good file.
        stdfs::remove_all(file);
        write_file(file, c.whole);
        // ship and rebuild need a team or a device run, so for them only the refusals under each
        // fault are checked.
        if (c.runs_alone) {
            auto good = call(t.app(), c.command, args);
            EXPECT_TRUE(good) << c.command << ": " << good.error();
        }
        for (auto fault : faults) {
            if (fault == Fault::WrongType && c.wrong_type.empty())
                continue;
            SCOPED_TRACE(std::string(c.what) + " × " + c.command + " × " + fault_name(fault));
            auto held = plant(file, fault, c.whole, c.wrong_type);
            // Taken before the call, so any project the failing command created shows up as a
            // difference.
            const auto projects_before = project_count();
            auto answer = call(t.app(), c.command, args);
            // answer->dump() is evaluated only when the assertion fails, which is when answer
            // holds a value.
            ASSERT_FALSE(answer) << answer->dump();
            EXPECT_TRUE(answer.error().starts_with("Couldn't read " + file.filename().string() + ": "))
                << answer.error();
            EXPECT_TRUE(answer.error().ends_with(". It was left as it is.")) << answer.error();
            // The file goes by its name: the data folder's path means nothing to the user.
            EXPECT_EQ(answer.error().find(t.data_dir().string()), std::string::npos) << answer.error();
            expect_unchanged(file, fault, held);
            EXPECT_EQ(project_count(), projects_before);
        }
        // A file that does not exist is empty, never a failure.
        stdfs::remove_all(file);
        // Commands that need a team or a device are left out of this run, and so is save_caption.
        if (c.runs_alone && c.command != "list_shots" && c.command != "save_caption") {
            auto missing = call(t.app(), c.command, args);
            EXPECT_TRUE(missing) << c.command << ": " << missing.error();
        }
    }
}

// The keychain's items file is the `security` stand-in's: a value that cannot
// be read from it is a failure naming it, never an empty value, and a value
// it refuses to store says why.
TEST(StoredFiles, AKeychainThatCannotBeReadIsNamedAndLeftAsItIs)
{
    const Fault faults[] = {Fault::CutShort, Fault::TooDeep, Fault::Folder, Fault::Pipe, Fault::WrongType};
    const std::pair<std::string, json> commands[] = {
        {"get_env", {{"projectId", "P"}}},
        {"set_env", {{"projectId", "P"}, {"key", "API_KEY"}, {"value", "new"}}},
    };
    TempDir keychain;
    ScopedEnv keychain_dir("TALLOX_KEYCHAIN_DIR", keychain.path().string());
    ScopedEnv path("PATH", standins_dir().string() + ":" + std::getenv("PATH"));
    TestApp t;
    auto p = project::create_project(t.app(), "Stored");
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(call(t.app(), "set_env", {{"projectId", p->id}, {"key", "API_KEY"}, {"value", "kept"}}));
    const auto file = keychain.path() / "generic-passwords.json";
    // A snapshot of the good file, used for the cut-short fault and for restoring after each
    // command.
    const std::string whole = read_file(file);
    // Same shape as a real item, but with a number for the password.
    const std::string wrong_type = R"([{"service":"tallox-env","account":"x","password":7}])";
    for (const auto& [command, command_args] : commands) {
        json args = command_args;
        args["projectId"] = p->id;
        for (auto fault : faults) {
            SCOPED_TRACE(command + " × " + fault_name(fault));
            auto held = plant(file, fault, whole, wrong_type);
            auto answer = call(t.app(), command, args);
            ASSERT_FALSE(answer) << answer->dump();
            // Unlike the data files, which are named by file name only, here the whole path must
            // appear in the message.
            EXPECT_NE(answer.error().find(file.string()), std::string::npos) << answer.error();
            expect_unchanged(file, fault, held);
        }
        stdfs::remove_all(file);
        // Restores the good file so the next command starts from a readable keychain.
        write_file(file, whole);
    }
    // After every fault run, including set_env's attempt to store "new", the stored value is still
    // "kept".
    EXPECT_EQ(call(t.app(), "get_env", {{"projectId", p->id}}), json::array({{{"key", "API_KEY"}, {"value", "kept"}}}));
}
