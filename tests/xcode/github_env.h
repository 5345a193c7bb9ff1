#pragma once

// A GitHub for the GitHub tests: the fake of tests/fakes on an ephemeral
// port, the keychain in a private folder, the stand-ins on PATH, and a
// private HOME so no git configuration of the machine applies.

#include "config/app_config.h"
#include "platform/keychain.h"
#include "test_support.h"
#include "xcode/github.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace github_test {

using namespace testing_support;
namespace stdfs = std::filesystem;

inline const std::string token = "gho_tallox_test_secret_0123456789";

// The fake GitHub of tests/fakes, started on an ephemeral port for one test
// and killed with it.
class FakeGitHub {
public:
    explicit FakeGitHub(json config)
    {
        config["repos"] = (m_dir / "repos").string();
        config["log"] = (m_dir / "requests.log").string();
        write_file(m_dir / "config.json", config.dump());
        m_fake = std::make_unique<LoopbackFake>("fake_github", m_dir / "config.json");
    }

    const std::string& url() const { return m_fake->url(); }
    stdfs::path repo(const std::string& login, const std::string& name) const
    {
        return m_dir / "repos" / login / (name + ".git");
    }
    // Every request so far, one JSON object each.
    std::vector<json> requests() const { return testing_support::read_json_lines(m_dir / "requests.log"); }

private:
    TempDir m_dir;
    std::unique_ptr<LoopbackFake> m_fake;
};

inline std::string real_git()
{
    std::istringstream path(std::getenv("PATH"));
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && ::access((stdfs::path(dir) / "git").c_str(), X_OK) == 0)
            return (stdfs::path(dir) / "git").string();
    return "/usr/bin/git";
}

// The world above, with the fake as GitHub once a test serves it.
class GitHub : public ::testing::Test {
protected:
    GitHub()
        : m_home("HOME", (m_dir / "home").string()),
          m_nosystem("GIT_CONFIG_NOSYSTEM", "1"),
          m_path("PATH", standins_dir().string() + ":" + std::getenv("PATH")),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_dir / "keychain").string())
    {
        stdfs::create_directories(m_dir / "home");
    }

    void serve(json config = json::object())
    {
        if (!config.contains("token"))
            config["token"] = token;
        m_fake.reset(); // the old one's environment first
        m_web.reset();
        m_api.reset();
        m_fake = std::make_unique<FakeGitHub>(std::move(config));
        m_web = std::make_unique<ScopedEnv>(config::github_web_env, m_fake->url());
        m_api = std::make_unique<ScopedEnv>(config::github_api_env, m_fake->url());
    }

    void connect(const std::string& login = "octo")
    {
        ASSERT_TRUE(keychain::set("tallox-github", "token", github::account_text({token, login})));
    }

    // Puts a git wrapper first on PATH that records every argument.
    void record_git_arguments()
    {
        auto bin = m_dir / "wrap";
        write_file(bin / "git",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (m_dir / "git-args").string()
                       + "'\nexec '" + real_git() + "' \"$@\"\n",
                   0755);
        m_wrapped = std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
    }
    std::string git_arguments() { return read_file(m_dir / "git-args"); }

    TempDir m_dir;
    ScopedEnv m_home, m_nosystem, m_path, m_keychain;
    std::unique_ptr<FakeGitHub> m_fake;
    std::unique_ptr<ScopedEnv> m_web, m_api, m_wrapped;
};

} // namespace github_test
