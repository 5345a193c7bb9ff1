#pragma once

// The database tests' world: the provider's command-line tool on PATH (the
// scripted stand-in from tests/fakes, or the real tool pinned in
// tests/db-tools), the fake management service, the keychain in a private
// folder, and PostgreSQL from the PG* variables that scripts/test sets.

#include "cloud_env.h"

#include "agent/env.h"
#include "core/project.h"
#include "platform/base64.h"
#include "platform/keychain.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace database_test {

using namespace cloud_test;

// A token of the shape the real tool accepts.
inline const std::string cli_token = "sbp_0123456789abcdef0123456789abcdef01234567";

inline std::string random_name()
{
    static std::mt19937_64 random(std::random_device{}());
    static const char* letters = "abcdefghijklmnopqrstuvwxyz";
    std::string name;
    for (int i = 0; i < 10; ++i)
        name += letters[random() % 26];
    return name;
}

// PostgreSQL reachable through the PG* variables (scripts/test runs the
// tests inside a throwaway cluster).
inline bool postgres_configured()
{
    return std::getenv("PGHOST") || std::getenv("PGPORT");
}

// The fake management service of tests/fakes for one test; its databases
// carry a prefix of this test's own.
class FakeDbApi {
public:
    explicit FakeDbApi(json config)
    {
        config["log"] = (m_dir / "requests.log").string();
        config["token"] = cli_token;
        config["database_prefix"] = "tallox_" + random_name();
        write_file(m_dir / "config.json", config.dump());
        m_fake = std::make_unique<LoopbackFake>("fake_dbapi", m_dir / "config.json");
    }
    const std::string& url() const { return m_fake->url(); }
    std::vector<json> requests() const { return testing_support::read_json_lines(m_dir / "requests.log"); }
    std::string log_text() const
    {
        return stdfs::exists(m_dir / "requests.log") ? read_file(m_dir / "requests.log") : "";
    }

    // Runs SQL through the query endpoint, as the provider's dashboard would.
    json query(const std::string& ref, const std::string& sql) const
    {
        httplib::Client client(url());
        auto res = client.Post("/v1/projects/" + ref + "/database/query", {{"Authorization", "Bearer " + cli_token}},
                               json{{"query", sql}}.dump(), "application/json");
        return res ? json::parse(res->body, nullptr, false) : json();
    }

private:
    TempDir m_dir;
    std::unique_ptr<LoopbackFake> m_fake;
};

// A listening socket nobody should ever reach: the tool's proxy, so a
// request to any host but the fake shows here and goes no further.
class Tripwire {
public:
    Tripwire()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 && ::listen(m_fd, 16) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
            m_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~Tripwire()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Tripwire(const Tripwire&) = delete;
    Tripwire& operator=(const Tripwire&) = delete;
    const std::string& url() const { return m_url; }
    // Whether anything connected so far.
    bool tripped() const
    {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

private:
    int m_fd = -1;
    std::string m_url;
};

class DatabaseTest : public CloudTest {
protected:
    // The scripted stand-in as `supabase`, first on PATH, answering `answers`
    // (see tests/fakes/fake_supabase_cli.cpp).
    void script_tool(json answers)
    {
        auto bin = m_dir / "tool-bin";
        stdfs::create_directories(bin);
        if (!stdfs::exists(bin / "supabase"))
            stdfs::create_symlink(fakes_bin_dir() / "fake_supabase_cli", bin / "supabase");
        write_file(m_dir / "tool.json", json{{"log", (m_dir / "tool.log").string()}, {"answers", answers}}.dump());
        set("TALLOX_FAKE_SUPABASE", (m_dir / "tool.json").string());
        set("PATH", bin.string() + ":" + standins_dir().string() + ":" + std::getenv("PATH"));
    }
    // The argument lists the stand-in was started with, in order.
    std::vector<json> tool_calls() const { return testing_support::read_json_lines(m_dir / "tool.log"); }

    void serve_api(json config = json::object())
    {
        m_api.reset();
        m_api = std::make_unique<FakeDbApi>(std::move(config));
        set(config::supabase_api_env, m_api->url());
    }
    FakeDbApi& api() { return *m_api; }

    // A project whose workspace holds `schema` (none when nullopt) and whose
    // SUPABASE_URL is `url` (none when nullopt).
    std::string project_with(std::optional<std::string> schema, std::optional<std::string> url)
    {
        auto made = project::create_project(m_app.app(), "Shop");
        EXPECT_TRUE(made) << made.error();
        auto store = *project::store(m_app.app());
        auto dir = *store.project_dir(made->id);
        if (schema)
            write_file(dir / "workspace" / "supabase" / "schema.sql", *schema);
        if (url) {
            EXPECT_TRUE(env::set_var(dir, made->id, "SUPABASE_URL", *url));
        }
        return made->id;
    }

    // The tool's login as the provider's tool stores it in the keychain.
    void store_cli_login(const std::string& value)
    {
        auto stored = keychain::set("Supabase CLI", "supabase", value);
        ASSERT_TRUE(stored);
    }

    void set(const std::string& name, std::optional<std::string> value)
    {
        m_env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
    }

    void TearDown() override
    {
        while (!m_env.empty())
            m_env.pop_back(); // newest first, so each restores what it found
    }

    std::unique_ptr<FakeDbApi> m_api;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

} // namespace database_test
