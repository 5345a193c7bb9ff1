// Hostile answers from every web service a command reads (the cloud, the AI
// function, the App Store, GitHub), sent by the fakes to the shipped loopback
// shell: each command answers a message, the server's peak memory stays
// bounded, and it still ends at once on SIGTERM, also while answers drip.

#include "cloud/session.h"
#include "config/app_config.h"
#include "fake_cloud.h"
#include "headless_fixture.h"
#include "platform/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

using headless_test::Headless;
using testing_support::FakeCloud;
using testing_support::LoopbackFake;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// One kind of hostile answer: the same bytes from every fake. `text` is the
// body as it is; `hostile` adds the fakes' "repeat", "gzip" or "drip".
struct HostileKind {
    const char* what;
    std::string text;
    json hostile;
    const char* message; // what every failure says; null: any answer will do
};

std::string many_keys(size_t count)
{
    std::string out = "{";
    for (size_t i = 0; i < count; ++i)
        out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}";
}

// A "repeat" body: each TEXT its number of times, in order.
json repeat(std::vector<std::pair<std::string, size_t>> parts)
{
    json out = json::array();
    for (auto& [text, count] : parts)
        out.push_back(json::array({text, count}));
    return out;
}

const std::vector<HostileKind>& hostile_kinds()
{
    static const std::vector<HostileKind> all = {
        {"nested 87,000 levels",
         "",
         {{"repeat", repeat({{"[", 87000}, {"]", 87000}})}},
         "nested deeper than 512 levels"},
        {"100,000 keys", many_keys(100000), json::object(), nullptr},
        {"a number past double's range", "1e400", json::object(), "number overflow"},
        {"192 MiB", "", {{"repeat", repeat({{"\"", 1}, {" ", 192u << 20}, {"\"", 1}})}}, "larger than"},
        {"a gzip bomb of 256 MiB",
         "",
         {{"gzip", true}, {"repeat", repeat({{"\"", 1}, {"0", 256u << 20}, {"\"", 1}})}},
         "larger than"},
        {"cut short", R"({"results":[{"trackId":)", json::object(), "parse error"},
        {"wrong types", R"({"results":7,"data":"x","device_code":[],"text":{},"user_code":1})", json::object(),
         nullptr},
        // The smallest values within the byte cap: each costs tens of bytes.
        {"8 MiB of []", "", {{"repeat", repeat({{"[", 1}, {"[],", 2796000}, {"[]]", 1}})}}, "more than 1048576 values"},
        {"8 MiB of 0", "", {{"repeat", repeat({{"[", 1}, {"0,", 4194000}, {"0]", 1}})}}, "more than 1048576 values"},
    };
    return all;
}

// The commands that read an answer, and the route each reads first.
struct Reader {
    const char* command;
    json args;
};

const Reader readers[] = {
    {"forum_list", json::object()},          {"sync", json::object()},
    {"check_admin", json::object()},         {"transcribe", {{"audio", "AAAA"}, {"mimeType", "audio/webm"}}},
    {"app_search", {{"query", "notes"}}},    {"app_lookup", {{"id", 1}}},
    {"github_start_device", json::object()},
};

const char* cloud_routes[] = {"select:feedback_posts", "select:projects", "select:chats",  "select:user_settings",
                              "select:project_env",    "rpc:is_admin",    "ai:transcribe", "token:refresh_token"};

// The three fakes, each answering every route the readers use with `text`
// as the hostile answer says.
class Services {
public:
    Services(const std::string& text, const json& hostile)
    {
        json answer = hostile;
        answer["raw"] = text;
        json cloud_scripts = json::object();
        for (const char* route : cloud_routes)
            cloud_scripts[route] = answer;
        m_cloud = std::make_unique<FakeCloud>(json{{"scripts", cloud_scripts}});

        json appstore_scripts = json::object();
        for (const char* route : {"search", "lookup", "reviews", "chart", "movers"})
            appstore_scripts[route] = answer;
        testing_support::write_file(
            m_dir / "appstore.json",
            json{{"scripts", appstore_scripts}, {"log", (m_dir / "appstore.log").string()}}.dump());
        m_appstore = std::make_unique<LoopbackFake>("fake_appstore", m_dir / "appstore.json");

        std::filesystem::create_directories(m_dir / "repos");
        testing_support::write_file(m_dir / "github.json",
                                    json{{"repos", (m_dir / "repos").string()},
                                         {"log", (m_dir / "github.log").string()},
                                         {"scripts", {{"device", answer}, {"token", answer}}}}
                                        .dump());
        m_github = std::make_unique<LoopbackFake>("fake_github", m_dir / "github.json");
    }

    std::vector<std::pair<std::string, std::string>> env() const
    {
        return {{config::cloud_base_env, m_cloud->url()},       {config::appstore_web_env, m_appstore->url()},
                {config::appstore_feed_env, m_appstore->url()}, {config::github_web_env, m_github->url()},
                {config::github_api_env, m_github->url()},      {"TALLOX_KEYCHAIN_DIR", (m_dir / "keychain").string()}};
    }

    // Requests the fakes have taken so far.
    size_t requests() const
    {
        size_t count = m_cloud->requests().size();
        for (const char* log : {"appstore.log", "github.log"})
            count += testing_support::read_json_lines(m_dir / log).size();
        return count;
    }

    // Waits until the fakes have taken `count` requests in all; false after
    // five minutes, a guard against a hang far past what a loaded machine
    // takes.
    bool reached(size_t count) const
    {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (requests() < count && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return requests() >= count;
    }

    TempDir m_dir;

private:
    std::unique_ptr<FakeCloud> m_cloud;
    std::unique_ptr<LoopbackFake> m_appstore, m_github;
};

// The signed-in user the cloud fake knows, stored where the server looks.
void sign_in(const Services& services)
{
    ScopedEnv keychain("TALLOX_KEYCHAIN_DIR", (services.m_dir / "keychain").string());
    ScopedEnv path("PATH", testing_support::standins_dir().string() + ":" + std::getenv("PATH"));
    cloud::Session session{
        testing_support::seeded_access, testing_support::seeded_refresh, 0, {"user-1", "ada@example.com", {}}};
    ASSERT_TRUE(cloud::store_session(session));
}

constexpr size_t memory_bound = 160u << 20;
// The guard on SIGTERM is far above the half second it takes; a sanitizer
// build on a loaded machine runs many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto sigterm_guard = std::chrono::seconds(60);
#else
constexpr auto sigterm_guard = std::chrono::seconds(10);
#endif

} // namespace

TEST(HostileAnswers, EveryReaderAnswersAMessageInBoundedMemory)
{
    for (const auto& kind : hostile_kinds()) {
        SCOPED_TRACE(kind.what);
        Services services(kind.text, kind.hostile);
        sign_in(services);
        Headless h({}, services.env());
        ASSERT_NE(h.port, 0) << h.first_line;
        for (const auto& reader : readers) {
            SCOPED_TRACE(reader.command);
            json answer = h.invoke(reader.command, reader.args);
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            if (kind.message) {
                EXPECT_EQ(answer["ok"], false) << answer.dump().substr(0, 300);
                std::string error = answer.value("error", "");
                EXPECT_NE(error.find(kind.message), std::string::npos) << error.substr(0, 300);
                EXPECT_LE(error.size(), 1000u);
            }
            ASSERT_TRUE(h.answers());
        }
        if (headless_test::memory_is_measured) {
            EXPECT_LT(headless_test::peak_memory(h.pid()), memory_bound);
        }
        EXPECT_TRUE(h.ends_on_sigterm(sigterm_guard)) << "status " << h.stop() << ": " << h.errors();
    }
}

// Answers that drip a byte at a time, and a device-flow poll that waits:
// SIGTERM cancels every one of them and the server ends.
TEST(HostileAnswers, DrippingAnswersDoNotHoldTheServerOnSigterm)
{
    Services services("[", json{{"drip", true}});
    sign_in(services);
    Headless h({}, services.env());
    ASSERT_NE(h.port, 0) << h.first_line;
    std::vector<std::future<json>> pending;
    std::vector<Reader> waiting;
    auto start = [&](const Reader& reader) {
        waiting.push_back(reader);
        pending.push_back(
            std::async(std::launch::async, [&h, reader] { return h.invoke(reader.command, reader.args); }));
    };
    auto reached = [&](size_t count) { return services.reached(count); };
    // The async readers first: a sync one holds the server's thread while
    // its answer drips, and nothing else is dispatched meanwhile.
    size_t async_readers = 0;
    for (const auto& reader : readers)
        if (std::string_view(reader.command) != "github_start_device") {
            start(reader);
            ++async_readers;
        }
    start({"github_finish_device", {{"deviceCode", "dc-1"}, {"interval", 5}}});
    ASSERT_TRUE(reached(async_readers));
    start({"github_start_device", json::object()});
    ASSERT_TRUE(reached(async_readers + 1));

    EXPECT_TRUE(h.ends_on_sigterm(sigterm_guard)) << "status " << h.stop() << ": " << h.errors();
    for (size_t i = 0; i < pending.size(); ++i) {
        json answer = pending[i].get();
        SCOPED_TRACE(waiting[i].command);
        // Each answers its cancelled message before the server goes.
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_NE(answer.value("error", "").find("the application is closing"), std::string::npos) << answer.dump();
    }
}

// A sync command whose answer drips waits on its own: the page, a quick
// sync command and an async one are answered meanwhile.
TEST(HostileAnswers, ADrippingSyncCommandHoldsNeitherThePageNorOtherCommands)
{
    Services services("[", json{{"drip", true}});
    auto env = services.env();
    // Far longer than the test: the drip must still be going at its end.
    env.emplace_back(http::limit_override_env, "600000");
    Headless h({}, env);
    ASSERT_NE(h.port, 0) << h.first_line;
    auto slow = std::async(std::launch::async, [&h] { return h.invoke("github_start_device", json::object()); });
    ASSERT_TRUE(services.reached(1));
    ASSERT_EQ(services.requests(), 1u);

    auto page = h.client().Get("/", {{"Host", h.own_host()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(h.invoke("get_settings", json::object())["ok"], true);
    EXPECT_EQ(h.invoke("list_projects", json::object())["ok"], true);
    EXPECT_TRUE(h.invoke("get_aso", {{"projectId", "none-1"}}).contains("ok"));
    // All of that while the slow command still waits.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    EXPECT_TRUE(h.ends_on_sigterm(sigterm_guard));
    json answer = slow.get();
    EXPECT_EQ(answer.value("error", ""), "the application is closing") << answer.dump();
}

// A server that keeps sending a little is still given up at the request's
// total limit, shortened here to a second: every reader answers the limit's
// message.
TEST(HostileAnswers, ADrippingAnswerEndsAtTheTotalLimit)
{
    Services services("[", json{{"drip", true}});
    sign_in(services);
    auto env = services.env();
    env.emplace_back(http::limit_override_env, "1000");
    Headless h({}, env);
    ASSERT_NE(h.port, 0) << h.first_line;
    std::vector<std::future<json>> answers;
    for (const auto& reader : readers)
        answers.push_back(
            std::async(std::launch::async, [&h, reader] { return h.invoke(reader.command, reader.args); }));
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(readers[i].command);
        json answer = answers[i].get();
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_NE(answer.value("error", "").find(http::timed_out_text(std::chrono::seconds(1))), std::string::npos)
            << answer.dump();
    }
    EXPECT_TRUE(h.answers());
}

// A code backup goes out from its file: a project of 160 MiB that does not
// compress is sent without the server's memory growing by it.
TEST(HostileAnswers, ACodeBackupIsSentFromItsFile)
{
    Services services("{}", json::object());
    sign_in(services);
    Headless h({}, services.env());
    ASSERT_NE(h.port, 0) << h.first_line;
    json project = h.invoke("create_project", {{"name", "Large"}});
    ASSERT_EQ(project["ok"], true) << project.dump();
    std::string id = project["value"]["id"];
    auto workspace = h.m_home / ".local" / "share" / config::identifier / "projects" / id / "workspace";
    ASSERT_TRUE(std::filesystem::is_directory(workspace)) << workspace;
    {
        std::ofstream out(workspace / "assets.bin", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<uint64_t> block(1 << 17); // 1 MiB
        for (int mib = 0; mib < 160; ++mib) {
            for (auto& word : block)
                word = random();
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
        }
    }
    // Zipping 160 MiB may take a while on a loaded machine.
    auto client = h.client();
    client.set_read_timeout(600, 0);
    auto pushed = client.Post("/__invoke", h.headers(),
                              json{{"cmd", "push_code"}, {"args", {{"projectId", id}}}}.dump(), "application/json");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(json::parse(pushed->body), (json{{"ok", true}, {"value", nullptr}}));
    if (headless_test::memory_is_measured) {
        EXPECT_LT(headless_test::peak_memory(h.pid()), size_t(100) << 20);
    }
}
