#include "headless_fixture.h"
#include "platform/update.h"
#include "release_kit.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using headless_test::Headless;
using testing_support::read_file;
using testing_support::write_file;

std::string marker(const std::string& version)
{
    return R"({"identifier": "com.norvadyn.tallox", "version": ")" + version + R"(", "target": ")"
        + std::string(update::target()) + "\"}\n";
}

// The events of one /__events stream until an event named `until` arrives.
class EventReader {
public:
    EventReader(const Headless& h, std::string until)
        : m_h(h),
          m_until(until)
    {
        m_thread = std::thread([this, &h, until = std::move(until)] {
            auto client = h.client();
            client.set_read_timeout(120, 0);
            (void)client.Get(
                "/__events", h.headers(),
                [&](const httplib::Response&) {
                    m_subscribed = true;
                    return true;
                },
                [&](const char* data, size_t size) {
                    std::lock_guard lock(m_mutex);
                    m_text.append(data, size);
                    return m_text.find("\"event\":\"" + until + "\"") == std::string::npos;
                });
            m_ended = true;
        });
        // A stream that never opens ends the reader instead.
        while (!m_subscribed && !m_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A test that failed early still ends the stream, so the reader's thread
    // can be joined.
    ~EventReader()
    {
        if (!m_thread.joinable())
            return;
        (void)m_h.invoke("__test_emit", {{"event", m_until}, {"payload", nullptr}});
        m_thread.join();
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    bool seen(const std::string& event)
    {
        std::lock_guard lock(m_mutex);
        return m_text.find("\"event\":\"" + event + "\"") != std::string::npos;
    }
    // Every event line, once the stream ended.
    std::vector<json> finish()
    {
        m_thread.join();
        return testing_support::json_lines(m_text);
    }

private:
    const Headless& m_h;
    const std::string m_until;
    std::thread m_thread;
    std::atomic<bool> m_subscribed{false}, m_ended{false};
    std::mutex m_mutex;
    std::string m_text;
};

// Waits for `done` (a condition, not a speed: the bound only keeps a broken
// build from hanging the suite).
template <class Done>
bool eventually(Done done)
{
    for (int i = 0; i < 600; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

TEST(UpdateStack, AnInstalledShellUpdatesItselfAnnouncesItOnceAndRestartsIntoTheNewCopy)
{
    testing_support::TempDir dir;
    const auto test_shell = testing_support::build_dir() / "tests" / "tallox-headless-test";
    const auto parent = dir / "apps";
    const auto installed = parent / "Tallox";
    stdfs::create_directories(installed / "bin");
    stdfs::copy_file(test_shell, installed / "bin" / "tallox");
    stdfs::copy(testing_support::build_dir() / "Resources", installed / "Resources", stdfs::copy_options::recursive);
    write_file(installed / "tallox-bundle.json", marker("0.1.53"));

    release_kit::Kit kit;
    const std::string package = "tallox-0.1.54-" + std::string(update::target()) + ".zip";
    auto made = kit.make("0.1.54", std::string(update::target()), test_shell, "{base}/packages/" + package, "release",
                         testing_support::build_dir() / "Resources");
    // The first answer waits until the test listens; a relaunched copy asks
    // again and hears the fake's own answer: nothing newer.
    write_file(dir / "fake.json",
               json{{"scripts", {{"update", {{{"hold", true}, {"raw", made.document}}, nullptr}}}},
                    {"packages", {{package, {{"file", made.zip.string()}}}}},
                    {"log", (dir / "requests.log").string()}}
                   .dump());
    testing_support::LoopbackFake fake("fake_update", dir / "fake.json");

    Headless h((installed / "bin" / "tallox").string(),
               {{"TALLOX_TEST_UPDATE_ENDPOINT", fake.url() + "/api/update"},
                {"TALLOX_TEST_UPDATE_PUBKEY", kit.trusted.public_line()}});
    ASSERT_NE(h.port, 0) << h.first_line;

    EventReader events(h, "probe-done");
    httplib::Client control("127.0.0.1", std::stoi(fake.url().substr(fake.url().rfind(':') + 1)));
    ASSERT_TRUE(control.Post("/__release", "", "text/plain"));
    ASSERT_TRUE(eventually([&] { return events.seen("tallox-update"); }));
    EXPECT_EQ(read_file(installed / "tallox-bundle.json"), marker("0.1.54"));
    EXPECT_EQ(release_kit::leftovers(parent).size(), 1u) << "the old copy stays until the next start";
    (void)h.invoke("__test_emit", {{"event", "probe-done"}, {"payload", nullptr}});
    int updates = 0;
    for (const auto& event : events.finish()) {
        if (event["event"] == "tallox-update") {
            ++updates;
            EXPECT_EQ(event["payload"], "0.1.54");
        }
    }
    EXPECT_EQ(updates, 1);

    // The old process goes on: it still answers and can create a project.
    EXPECT_TRUE(h.answers());
    auto created = h.invoke("create_project", {{"name", "After Update"}});
    EXPECT_EQ(created["ok"], true) << created.dump();

    // Restart runs the new executable, whose start removes the old copy.
    struct stat fresh { };
    ASSERT_EQ(::stat((installed / "bin" / "tallox").c_str(), &fresh), 0);
    // The request is never answered: the process it reached is replaced.
    std::thread restart([client = h.client(), headers = h.headers()]() mutable {
        (void)client.Post("/__invoke", headers, json{{"cmd", "restart_app"}, {"args", json::object()}}.dump(),
                          "application/json");
    });
    bool relaunched = h.follow_relaunch();
    restart.join();
    ASSERT_TRUE(relaunched);
    EXPECT_TRUE(h.answers());
    struct stat running { };
    ASSERT_EQ(::stat(("/proc/" + std::to_string(h.pid()) + "/exe").c_str(), &running), 0);
    EXPECT_EQ(running.st_ino, fresh.st_ino);
    EXPECT_EQ(running.st_dev, fresh.st_dev);
    EXPECT_EQ(read_file(installed / "tallox-bundle.json"), marker("0.1.54"));
    EXPECT_TRUE(eventually([&] { return release_kit::leftovers(parent).empty(); }));
}

} // namespace
