#pragma once

// The fake cloud backend of tests/fakes on an ephemeral port, with its
// request log and state, for every suite that talks to the cloud.

#include "config/app_config.h"
#include "platform/json.h"
#include "test_support.h"

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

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
    std::vector<json> requests() const { return read_json_lines(m_dir / "requests.log"); }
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
        return std::filesystem::exists(m_dir / "requests.log") ? read_file(m_dir / "requests.log") : "";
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

} // namespace testing_support
