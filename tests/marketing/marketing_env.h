#pragma once

// A private world for the marketing tests: the stand-ins first on PATH, their
// call logs and scenarios, a private HOME, TMPDIR and keychain, one project,
// and on demand the fake cloud backend answering the AI function.

#include "cloud/session.h"
#include "command_call.h"
#include "config/app_config.h"
#include "core/project.h"
#include "fake_cloud.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marketing_test {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class Env {
public:
    // Without stand-ins PATH holds only an empty folder: every tool is missing.
    enum class Tools { StandIns, None };

    explicit Env(Tools tools = Tools::StandIns)
        : m_path("PATH",
                 tools == Tools::StandIns ? testing_support::standins_dir().string() + ":/usr/bin:/bin"
                                          : (m_dir.path() / "empty-bin").string()),
          m_home("HOME", (m_dir.path() / "home").string()),
          m_tmpdir("TMPDIR", (m_dir.path() / "tmp").string()),
          m_state("TALLOX_SIM_STATE", (m_dir.path() / "sim").string()),
          m_xcrun_log("TALLOX_XCRUN_LOG", (m_dir.path() / "xcrun.log").string()),
          m_sips_log("TALLOX_SIPS_LOG", (m_dir.path() / "sips.log").string()),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_dir.path() / "keychain").string()),
          m_open_log("TALLOX_OPEN_LOG", (m_dir.path() / "open.log").string()),
          m_xcrun_scenario("TALLOX_XCRUN_SCENARIO", std::nullopt),
          m_sips_scenario("TALLOX_SIPS_SCENARIO", std::nullopt),
          m_display("DISPLAY", std::nullopt),
          m_wayland("WAYLAND_DISPLAY", std::nullopt)
    {
        for (auto folder : {"empty-bin", "home", "tmp"})
            std::filesystem::create_directories(m_dir.path() / folder);
    }

    const std::filesystem::path& root() const { return m_dir.path(); }
    std::filesystem::path home() const { return m_dir.path() / "home"; }
    std::filesystem::path tmp() const { return m_dir.path() / "tmp"; }
    app::App& app() { return m_app.app(); }

    // A new project with its workspace; answers its id.
    std::string project(const std::string& name = "My App!")
    {
        auto p = project::create_project(app(), name);
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? p->id : "";
    }
    std::filesystem::path workspace(const std::string& id) const
    {
        return m_app.data_dir() / "projects" / id / "workspace";
    }
    std::filesystem::path shots(const std::string& id) const { return workspace(id) / ".tallox-build" / "screenshots"; }

    Result<json> call(const std::string& name, json args)
    {
        return testing_support::call(app(), name, std::move(args));
    }

    void xcrun_scenario(const json& s) { scenario(m_xcrun_holder, "TALLOX_XCRUN_SCENARIO", "xcrun.json", s); }
    void sips_scenario(const json& s) { scenario(m_sips_holder, "TALLOX_SIPS_SCENARIO", "sips.json", s); }

    // The fake cloud backend, its AI function answering as `script` says
    // ("ai:KIND": SCRIPT, see tests/fakes/scripted.h), and a session
    // for it in the keychain unless `signed_in` is false.
    void serve_ai(json script = json::object(), bool signed_in = true)
    {
        m_cloud_env.reset();
        m_cloud.reset();
        m_cloud = std::make_unique<testing_support::FakeCloud>(json{{"scripts", std::move(script)}});
        m_cloud_env = std::make_unique<ScopedEnv>(config::cloud_base_env, m_cloud->url());
        if (signed_in) {
            cloud::Session session{
                testing_support::seeded_access, testing_support::seeded_refresh, 0, {"user-1", "ada@example.com", {}}};
            EXPECT_TRUE(cloud::store_session(session));
        }
    }
    // The AI requests the fake saw, in order.
    std::vector<json> ai_requests() const
    {
        std::vector<json> out;
        for (auto& request : m_cloud->requests())
            if (std::string(request["route"]).starts_with("ai:"))
                out.push_back(request);
        return out;
    }

    // The argument lists of each call a stand-in recorded.
    std::vector<json> calls(const std::string& tool) const
    {
        std::vector<json> out;
        auto text = testing_support::read_file(m_dir.path() / (tool + ".log"));
        size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            auto line = json::parse(text.substr(pos, end - pos));
            out.push_back(line.is_object() ? line["args"] : line);
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

private:
    void scenario(std::unique_ptr<ScopedEnv>& holder, const char* variable, const char* file, const json& s)
    {
        auto path = m_dir.path() / file;
        testing_support::write_file(path, s.dump());
        holder.reset();
        holder = std::make_unique<ScopedEnv>(variable, path.string());
    }

    TempDir m_dir;
    // Made before TMPDIR points into m_dir, which the body fills.
    testing_support::TestApp m_app;
    ScopedEnv m_path, m_home, m_tmpdir, m_state, m_xcrun_log, m_sips_log, m_keychain, m_open_log;
    ScopedEnv m_xcrun_scenario, m_sips_scenario, m_display, m_wayland;
    std::unique_ptr<ScopedEnv> m_xcrun_holder, m_sips_holder;
    std::unique_ptr<testing_support::FakeCloud> m_cloud;
    std::unique_ptr<ScopedEnv> m_cloud_env;
};

// Test images, encoded by ImageMagick's library: a plain picture of that size
// in the format ("PNG", "JPEG").
std::string image(const char* format, uint32_t width, uint32_t height);
inline std::string png(uint32_t width, uint32_t height)
{
    return image("PNG", width, height);
}

struct Decoded {
    std::string format; // "PNG", "JPEG"
    uint32_t width = 0;
    uint32_t height = 0;
};
// What the bytes hold; none when they are no image.
std::optional<Decoded> decode(const std::string& bytes);

} // namespace marketing_test
