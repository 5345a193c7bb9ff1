// Where the loopback shell meets what it does not control: a keychain tool
// that never answers holds neither the lane nor the exit, and files the agent
// planted in a project are answered at once.

#include "config/app_config.h"
#include "headless_fixture.h"
#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using headless_test::Headless;
using testing_support::TempDir;

namespace keychain_and_workspace {

namespace stdfs = std::filesystem;

// Far above the half second an orderly exit takes, for a loaded machine;
// the faults shown here held the exit for many minutes.
constexpr auto exit_guard = std::chrono::seconds(60);

std::string path_with(const stdfs::path& first)
{
    return first.string() + ":" + testing_support::standins_dir().string() + ":" + std::getenv("PATH");
}

// A project whose app is connected to a database and which has a schema.
std::string database_project(const Headless& h)
{
    json project = h.invoke("create_project", {{"name", "Shop"}});
    EXPECT_EQ(project["ok"], true) << project.dump();
    std::string id = project["value"].value("id", "");
    json set =
        h.invoke("set_env", {{"projectId", id}, {"key", "SUPABASE_URL"}, {"value", "https://shopref.supabase.co"}});
    EXPECT_EQ(set["ok"], true) << set.dump();
    return id;
}

} // namespace keychain_and_workspace

using namespace keychain_and_workspace;

// The identity listing and the database login read never end: both wait on
// threads of their own, lane commands sent meanwhile answer, and SIGTERM ends
// the process at once, the two answering that the application is closing.
TEST(KeychainAndWorkspace, KeychainRunsThatNeverEndHoldNeitherTheLaneNorTheExit)
{
    TempDir tools;
    const auto marks = tools / "marks";
    stdfs::create_directories(marks);
    testing_support::write_file(tools / "bin" / "security",
                                "#!/bin/sh\n"
                                "case \" $* \" in\n"
                                "  *\" find-identity \"*|*\" Supabase CLI \"*) : > '"
                                    + marks.string()
                                    + "/'$$; exec /bin/sleep 600;;\n"
                                      "esac\n"
                                      "exec '"
                                    + (testing_support::standins_dir() / "security").string() + "' \"$@\"\n",
                                0755);
    Headless h({},
               {{"PATH", path_with(tools / "bin")},
                {"TALLOX_KEYCHAIN_DIR", (tools / "keychain").string()},
                // Longer than the test: only the exit may end the runs.
                {keychain::limit_override_env, "600000"}});
    ASSERT_NE(h.port, 0) << h.first_line;
    const std::string id = database_project(h);
    testing_support::write_file(project_dir(h, id) / "workspace" / "supabase" / "schema.sql", "select 1;");

    auto teams = std::async(std::launch::async, [&h] { return h.invoke("list_signing_teams", json::object()); });
    auto provision = std::async(std::launch::async, [&h, id] {
        return h.invoke("provision_supabase", {{"projectId", id}});
    });
    auto running = [&marks] { return std::distance(stdfs::directory_iterator(marks), stdfs::directory_iterator()); };
    for (int i = 0; i < 6000 && running() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running(), 2);

    EXPECT_EQ(h.invoke("get_settings", json::object())["ok"], true);
    EXPECT_EQ(h.invoke("list_projects", json::object())["ok"], true);
    EXPECT_EQ(teams.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(provision.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    EXPECT_TRUE(h.ends_on_sigterm(exit_guard)) << h.errors();
    for (auto* answer : {&teams, &provision}) {
        json got = answer->get();
        EXPECT_EQ(got["ok"], false) << got.dump();
        EXPECT_NE(got.value("error", "").find("the application is closing"), std::string::npos) << got.dump();
    }
}

// A pipe nobody writes at the schema's and the repository name's place: each
// command answers at once, naming its file, and the process still ends at
// once. Nothing could be sent: the services' addresses lead nowhere.
TEST(KeychainAndWorkspace, PipesPlantedInAProjectAreAnsweredAtOnce)
{
    TempDir keychain;
    Headless h({},
               {{"TALLOX_KEYCHAIN_DIR", keychain.path().string()},
                {config::github_web_env, "http://127.0.0.1:1"},
                {config::github_api_env, "http://127.0.0.1:1"},
                {config::supabase_api_env, "http://127.0.0.1:1"}});
    ASSERT_NE(h.port, 0) << h.first_line;
    {
        testing_support::ScopedEnv path("PATH", path_with(keychain.path()));
        testing_support::ScopedEnv folder("TALLOX_KEYCHAIN_DIR", keychain.path().string());
        ASSERT_TRUE(keychain::set("tallox-github", "token", R"({"token":"t","login":"octo"})"));
        ASSERT_TRUE(keychain::set("Supabase CLI", "supabase", "sbp_token"));
    }
    const std::string id = database_project(h);
    const auto dir = project_dir(h, id);
    stdfs::create_directories(dir / "workspace" / "supabase");
    ASSERT_EQ(::mkfifo((dir / "workspace" / "supabase" / "schema.sql").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "github-repo.txt").c_str(), 0600), 0);

    json provisioned = h.invoke("provision_supabase", {{"projectId", id}});
    EXPECT_EQ(provisioned,
              (json{{"ok", false},
                    {"error", "Couldn't read supabase/schema.sql in the workspace: It is not a regular file."}}));
    json pushed = h.invoke("github_push", {{"projectId", id}, {"name", "Shop"}});
    EXPECT_EQ(pushed,
              (json{{"ok", false},
                    {"error", "Couldn't read github-repo.txt in the project folder: It is not a regular file."}}));

    EXPECT_TRUE(h.ends_on_sigterm(exit_guard)) << h.errors();
}
