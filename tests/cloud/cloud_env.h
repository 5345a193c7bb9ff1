#pragma once

// The cloud tests' world: the fake cloud of tests/fakes on an ephemeral port,
// the keychain in a private folder, the stand-ins on PATH, `open` recording
// what it is asked to open, and a private HOME.

#include "cloud/session.h"
#include "command_call.h"
#include "config/app_config.h"
#include "fake_cloud.h"
#include "platform/json.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cloud_test {

using namespace testing_support;
namespace stdfs = std::filesystem;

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
    std::vector<json> opened() const { return testing_support::read_json_lines(m_dir / "open.log"); }

    FakeCloud& fake() { return *m_fake; }

    TempDir m_dir;
    ScopedEnv m_home, m_path, m_keychain, m_open_log, m_avatar;
    TestApp m_app;
    std::unique_ptr<FakeCloud> m_fake;
    std::unique_ptr<ScopedEnv> m_cloud_env;
};

} // namespace cloud_test
