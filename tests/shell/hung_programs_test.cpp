// Programs that never answer: `open` (a link, a build log) and the database
// tool. Each waits on a thread of its own, so lane commands sent meanwhile
// answer; each ends at its time limit with an answer that says so; and
// SIGTERM ends the process while they hang.

#include "config/app_config.h"
#include "headless_fixture.h"
#include "platform/keychain.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using headless_test::Headless;
using testing_support::TempDir;

namespace hung_programs {

namespace stdfs = std::filesystem;

// Far above the half second an orderly exit takes, for a loaded machine;
// the faults shown here held the exit for good.
constexpr auto exit_guard = std::chrono::seconds(60);

// The `open` stand-in logs each call before it hangs.
bool open_called(const Headless& h)
{
    return !testing_support::read_file(h.m_home / "open.log").empty();
}

// One program that hangs, and a request that runs it.
struct Case {
    const char* what;
    // Environment that makes the program hang, given a folder of the test's.
    std::function<std::vector<std::pair<std::string, std::string>>(const stdfs::path& tools)> hang;
    // Sends the request; answers its envelope.
    std::function<json(const Headless&)> send;
    // Whether the program has started.
    std::function<bool(const Headless&, const stdfs::path& tools)> started;
    // What the answer says when the program ran past its limit.
    std::string past_limit;
};

json open_link(const Headless& h)
{
    auto res =
        h.client().Post("/__open", h.headers(), json{{"url", "https://example.com/"}}.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json{{"status", -1}};
}

json open_build_log(const Headless& h)
{
    json project = h.invoke("create_project", {{"name", "Shop"}});
    const std::string id = project["value"].value("id", "");
    testing_support::write_file(project_dir(h, id) / "workspace" / ".tallox-build" / "build.log", "log\n");
    return h.invoke("open_build_log", {{"id", id}});
}

std::vector<std::pair<std::string, std::string>> open_hangs(const stdfs::path&)
{
    return {{"TALLOX_OPEN_HANG", "1"}};
}

// A database tool that marks its start in tools/marks, then never ends.
std::vector<std::pair<std::string, std::string>> supabase_hangs(const stdfs::path& tools)
{
    stdfs::create_directories(tools / "marks");
    testing_support::write_file(tools / "bin" / "supabase",
                                "#!/bin/sh\n: > '" + (tools / "marks").string() + "/'$$\nexec sleep 600\n", 0755);
    return {{"PATH",
             (tools / "bin").string() + ":" + testing_support::standins_dir().string() + ":" + std::getenv("PATH")}};
}

bool supabase_started(const Headless&, const stdfs::path& tools)
{
    return stdfs::exists(tools / "marks") && !stdfs::is_empty(tools / "marks");
}

const Case hung_cases[] = {
    {"a link through the link opener", open_hangs, open_link,
     [](const Headless& h, const stdfs::path&) { return open_called(h); },
     "`open` ran past its time limit and was stopped"},
    {"the build log", open_hangs, open_build_log, [](const Headless& h, const stdfs::path&) { return open_called(h); },
     "`open` ran past its time limit and was stopped"},
    {"the database tool's projects", supabase_hangs,
     [](const Headless& h) { return h.invoke("supabase_projects", json::object()); }, supabase_started,
     "The Supabase CLI didn't answer within two minutes and was stopped. Try again."},
};

// Counted on the clock, and roomy: hundreds of programs start slowly on a
// loaded machine, under a sanitizer most of all.
bool wait_until(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace hung_programs

TEST(HungPrograms, LaneCommandsAnswerAndSigtermEndsTheProcessWhileOneHangs)
{
    for (const auto& c : hung_programs::hung_cases) {
        SCOPED_TRACE(c.what);
        TempDir tools;
        // The program's own limit stands: only the exit may end it here.
        Headless h({}, c.hang(tools.path()));
        ASSERT_NE(h.port, 0) << h.first_line;
        auto answer = std::async(std::launch::async, [&h, &c] { return c.send(h); });
        ASSERT_TRUE(hung_programs::wait_until([&] { return c.started(h, tools.path()); }))
            << "the program never started";

        EXPECT_EQ(h.invoke("get_settings", json::object())["ok"], true);
        EXPECT_EQ(h.invoke("list_projects", json::object())["ok"], true);

        EXPECT_TRUE(h.ends_on_sigterm(hung_programs::exit_guard)) << h.errors();
        json got = answer.get();
        EXPECT_EQ(got["ok"], false) << got.dump();
    }
}

TEST(HungPrograms, AProgramPastItsTimeLimitIsSaidToBe)
{
    for (const auto& c : hung_programs::hung_cases) {
        SCOPED_TRACE(c.what);
        TempDir tools;
        auto env = c.hang(tools.path());
        env.emplace_back(process::limit_override_env, "500");
        Headless h({}, env);
        ASSERT_NE(h.port, 0) << h.first_line;
        json got = c.send(h);
        EXPECT_EQ(got["ok"], false) << got.dump();
        EXPECT_EQ(got.value("error", ""), c.past_limit) << got.dump();
    }
}

namespace hung_programs {

// Sends `count` keychain commands whose clients leave at once.
void send_and_leave(const Headless& h, size_t count)
{
    const std::string body = json{{"cmd", "github_status"}, {"args", json::object()}}.dump();
    const std::string request = "POST /__invoke HTTP/1.1\r\nHost: " + h.own_host() + "\r\nX-Tallox-Key: " + h.key
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t i = 0; i < count; ++i) {
        int fd = h.connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ::close(fd); // the client leaves; its command runs on
    }
}

// How many children the process has now: one per keychain run in flight.
size_t children_of(pid_t pid)
{
    size_t count = 0;
    for (const auto& task : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (long child; list >> child;)
            ++count;
    }
    return count;
}

} // namespace hung_programs

// Hundreds of keychain runs that never end, whose clients all left: they end
// at their limit, and a client that stays is answered that the tool ran past
// it; with hundreds in flight, SIGTERM still ends the process at once.
TEST(HungPrograms, HundredsOfHungKeychainRunsWhoseClientsLeft)
{
    // A sanitizer's process is slow to start hundreds of programs from; its
    // point here is the threads meeting, which a hundred show as well.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t hundreds = 100;
#else
    constexpr size_t hundreds = 300;
#endif
    for (const char* limit : {"3000", "600000"}) {
        SCOPED_TRACE(limit);
        TempDir tools;
        Headless h({},
                   {{"TALLOX_SECURITY_HANG", "find-generic-password"},
                    {"TALLOX_KEYCHAIN_DIR", (tools / "keychain").string()},
                    {keychain::limit_override_env, limit}});
        ASSERT_NE(h.port, 0) << h.first_line;
        hung_programs::send_and_leave(h, hundreds);
        if (std::string_view(limit) == "3000") {
            json got = h.invoke("github_status", json::object());
            EXPECT_EQ(got["ok"], false) << got.dump();
            EXPECT_NE(got.value("error", "").find("`security` ran past its time limit and was stopped"),
                      std::string::npos)
                << got.dump();
            EXPECT_EQ(h.invoke("get_settings", json::object())["ok"], true);
        } else {
            // Longer than the test: only the exit may end these.
            EXPECT_TRUE(hung_programs::wait_until([&] { return hung_programs::children_of(h.pid()) >= hundreds; }))
                << "the runs never started: " << hung_programs::children_of(h.pid()) << " of " << hundreds;
        }
        EXPECT_TRUE(h.ends_on_sigterm(hung_programs::exit_guard)) << h.errors();
    }
}
