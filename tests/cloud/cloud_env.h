#pragma once

// The cloud tests' world: the fake cloud of tests/fakes on an ephemeral port,
// the keychain in a private folder, the stand-ins on PATH, `open` recording
// what it is asked to open, and a private HOME.

#include "cloud/session.h"
#include "command_call.h"
#include "config/app_config.h"
#include "platform/json.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace cloud_test {

using namespace testing_support;
namespace stdfs = std::filesystem;

inline const std::string seeded_access = "at-seed-0123456789abcdef";
inline const std::string seeded_refresh = "rt-seed-0123456789";

class FakeCloud {
public:
    explicit FakeCloud(json config)
    {
        config["apikey"] = config::cloud_publishable_key;
        config["log"] = (m_dir / "requests.log").string();
        if (!config.contains("sessions"))
            config["sessions"] =
                json::array({{{"user", "user-1"}, {"access_token", seeded_access}, {"refresh_token", seeded_refresh}}});
        write_file(m_dir / "config.json", config.dump());
        m_fake = std::make_unique<LoopbackFake>("fake_cloud", m_dir / "config.json");
    }

    const std::string& url() const { return m_fake->url(); }

    // Every request so far, one JSON object each.
    std::vector<json> requests() const
    {
        std::vector<json> out;
        std::istringstream in(stdfs::exists(m_dir / "requests.log") ? read_file(m_dir / "requests.log") : "");
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
    // The routes of the requests so far, in order.
    std::vector<std::string> routes() const
    {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r["route"]);
        return out;
    }
    std::string log_text() const
    {
        return stdfs::exists(m_dir / "requests.log") ? read_file(m_dir / "requests.log") : "";
    }

    json state() const
    {
        httplib::Client client(url());
        auto res = client.Get("/__state");
        return res ? json::parse(res->body) : json();
    }
    json rows(const std::string& table) const { return state()["tables"][table]; }
    std::string object(const std::string& name) const
    {
        httplib::Client client(url());
        auto res = client.Get("/__object/" + name);
        return res && res->status == 200 ? res->body : std::string();
    }

private:
    TempDir m_dir;
    std::unique_ptr<LoopbackFake> m_fake;
};

class CloudTest : public ::testing::Test {
protected:
    CloudTest()
        : m_home("HOME", (m_dir / "home").string()),
          m_path("PATH", standins_dir().string() + ":" + std::getenv("PATH")),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_dir / "keychain").string()),
          m_open_log("TALLOX_OPEN_LOG", (m_dir / "open.log").string()),
          m_avatar(config::avatar_host_env, "https://avatars.test")
    {
        stdfs::create_directories(m_dir / "home");
    }

    void serve(json config = json::object())
    {
        m_cloud_env.reset();
        m_fake.reset();
        m_fake = std::make_unique<FakeCloud>(std::move(config));
        m_cloud_env = std::make_unique<ScopedEnv>(config::cloud_base_env, m_fake->url());
    }

    // The backend's address points at a port where nothing listens any more.
    void serve_nothing()
    {
        serve();
        std::string closed = m_fake->url();
        m_cloud_env.reset();
        m_fake.reset();
        m_cloud_env = std::make_unique<ScopedEnv>(config::cloud_base_env, closed);
    }

    // A stored session for the fake's seeded tokens.
    void sign_in_seeded(int64_t expires_at = 0, const std::string& email = "ada@example.com")
    {
        cloud::Session session{seeded_access, seeded_refresh, expires_at, {"user-1", email, {}}};
        ASSERT_TRUE(cloud::store_session(session));
    }

    // What `open` was asked to open, one argument list per call.
    std::vector<json> opened() const
    {
        std::vector<json> out;
        std::istringstream in(stdfs::exists(m_dir / "open.log") ? read_file(m_dir / "open.log") : "");
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }

    FakeCloud& fake() { return *m_fake; }

    TempDir m_dir;
    ScopedEnv m_home, m_path, m_keychain, m_open_log, m_avatar;
    TestApp m_app;
    std::unique_ptr<FakeCloud> m_fake;
    std::unique_ptr<ScopedEnv> m_cloud_env;
};

} // namespace cloud_test
