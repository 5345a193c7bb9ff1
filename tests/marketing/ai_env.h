#pragma once

// The AI service's world: the fake cloud backend answering the AI function
// and the web search, the keychain in a private folder, a private HOME and
// the stand-ins on PATH. Tests sign in with the fake's seeded session.

#include "cloud/session.h"
#include "command_call.h"
#include "config/app_config.h"
#include "fake_cloud.h"
#include "platform/json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ai_test {

using namespace testing_support;

// A scripted answer of the AI function carrying `text`.
inline json text_answer(const std::string& text)
{
    return {{"json", {{"text", text}}}};
}

class AiTest : public ::testing::Test {
protected:
    AiTest()
        : m_home("HOME", (m_dir / "home").string()),
          m_path("PATH", standins_dir().string() + ":" + std::getenv("PATH")),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_dir / "keychain").string())
    {
        std::filesystem::create_directories(m_dir / "home");
    }

    // A fresh fake; `script` maps a route ("ai:KIND", "search") to its
    // SCRIPT (see tests/fakes/scripted.h).
    void serve(json script = json::object(), json config = json::object())
    {
        m_cloud_env.reset();
        m_fake.reset();
        config["scripts"] = std::move(script);
        m_fake = std::make_unique<FakeCloud>(std::move(config));
        m_cloud_env = std::make_unique<ScopedEnv>(config::cloud_base_env, m_fake->url());
    }

    // A stored session for the fake's seeded tokens; 0 never expires.
    void sign_in(int64_t expires_at = 0)
    {
        cloud::Session session{seeded_access, seeded_refresh, expires_at, {"user-1", "ada@example.com", {}}};
        ASSERT_TRUE(cloud::store_session(session));
    }

    // The fake's AI and search requests, in order.
    std::vector<json> ai_requests() const
    {
        std::vector<json> out;
        for (auto& request : m_fake->requests())
            if (std::string(request["route"]).starts_with("ai:") || request["route"] == "search")
                out.push_back(request);
        return out;
    }

    Result<json> run(const std::string& name, json args) { return call(m_app.app(), name, std::move(args)); }

    FakeCloud& fake() { return *m_fake; }

    TempDir m_dir;
    ScopedEnv m_home, m_path, m_keychain;
    TestApp m_app;
    std::unique_ptr<FakeCloud> m_fake;
    std::unique_ptr<ScopedEnv> m_cloud_env;
};

} // namespace ai_test
