#pragma once

// The App Store for the market tests: fake_appstore on an ephemeral port,
// serving the fixtures of tests/fakes/appstore, with the web service, the
// marketing feed and the cloud backend all pointed at it.

#include "command_call.h"
#include "config/app_config.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace market_test {

using namespace testing_support;

class AppStore : public ::testing::Test {
protected:
    // Starts a fresh fake; `answers` scripts its routes (see scripted.h).
    void serve(json answers = json::object())
    {
        m_envs.clear(); // the old fake's addresses first
        m_fake.reset();
        json config = {{"fixtures", (source_dir() / "tests/fakes/appstore").string()},
                       {"log", (m_dir / "requests.log").string()},
                       {"apikey", config::cloud_publishable_key},
                       {"scripts", std::move(answers)}};
        std::filesystem::remove(m_dir / "requests.log");
        write_file(m_dir / "fake.json", config.dump());
        m_fake = std::make_unique<LoopbackFake>("fake_appstore", m_dir / "fake.json");
        for (const char* env : {config::appstore_web_env, config::appstore_feed_env, config::cloud_base_env})
            m_envs.push_back(std::make_unique<ScopedEnv>(env, m_fake->url()));
    }

    const std::string& url() const { return m_fake->url(); }

    // Every request the fake saw, in order.
    std::vector<json> requests() const { return testing_support::read_json_lines(m_dir / "requests.log"); }

    Result<json> run(const std::string& name, json args) { return call(m_app.app(), name, std::move(args)); }

    TempDir m_dir;
    TestApp m_app;
    std::unique_ptr<LoopbackFake> m_fake;
    std::vector<std::unique_ptr<ScopedEnv>> m_envs;
};

} // namespace market_test
