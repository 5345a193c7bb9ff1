#pragma once

// A private world for the Xcode chain's tests: the stand-ins first on PATH,
// simulator state, call logs and scenarios in a temporary folder, and a
// private TMPDIR so nothing is left behind unseen.

#include "test_support.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace xcode_test {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class XcodeEnv {
public:
    // Without stand-ins PATH holds only an empty folder: every tool is missing.
    enum class Tools { StandIns, None };

    explicit XcodeEnv(Tools tools = Tools::StandIns)
        : m_path("PATH",
                 tools == Tools::StandIns ? testing_support::standins_dir().string() + ":/usr/bin:/bin"
                                          : (m_dir.path() / "empty-bin").string()),
          m_state("TALLOX_SIM_STATE", (m_dir.path() / "sim").string()),
          m_xcrun_log("TALLOX_XCRUN_LOG", (m_dir.path() / "xcrun.log").string()),
          m_xcodebuild_log("TALLOX_XCODEBUILD_LOG", (m_dir.path() / "xcodebuild.log").string()),
          m_swift_log("TALLOX_SWIFT_LOG", (m_dir.path() / "swift.log").string()),
          m_open_log("TALLOX_OPEN_LOG", (m_dir.path() / "open.log").string()),
          m_xcrun_scenario("TALLOX_XCRUN_SCENARIO", std::nullopt),
          m_xcodebuild_scenario("TALLOX_XCODEBUILD_SCENARIO", std::nullopt),
          m_swift_scenario("TALLOX_SWIFT_SCENARIO", std::nullopt),
          m_display("DISPLAY", std::nullopt),
          m_wayland("WAYLAND_DISPLAY", std::nullopt),
          m_tmpdir("TMPDIR", (m_dir.path() / "tmp").string())
    {
        std::filesystem::create_directories(m_dir.path() / "empty-bin");
        std::filesystem::create_directories(m_dir.path() / "tmp");
    }

    const std::filesystem::path& root() const { return m_dir.path(); }
    std::filesystem::path tmp() const { return m_dir.path() / "tmp"; }
    std::filesystem::path state_file() const { return m_dir.path() / "sim" / "state.json"; }

    // Replaces PATH with a folder holding only the named stand-ins.
    void only_tools(const std::vector<std::string>& names)
    {
        auto bin = m_dir.path() / "only-bin";
        std::filesystem::create_directories(bin);
        for (auto& n : names)
            std::filesystem::create_symlink(testing_support::standins_dir() / n, bin / n);
        m_only = std::make_unique<ScopedEnv>("PATH", bin.string());
    }

    void xcrun_scenario(const json& s) { scenario(m_xcrun_scenario_holder, "TALLOX_XCRUN_SCENARIO", "xcrun.json", s); }
    void xcodebuild_scenario(const json& s)
    {
        scenario(m_xcodebuild_scenario_holder, "TALLOX_XCODEBUILD_SCENARIO", "xcodebuild.json", s);
    }
    void swift_scenario(const json& s) { scenario(m_swift_scenario_holder, "TALLOX_SWIFT_SCENARIO", "swift.json", s); }

    // Each call's log line, parsed.
    std::vector<json> log(const std::string& tool) const
    {
        return testing_support::read_json_lines(m_dir.path() / (tool + ".log"));
    }
    // Only the argument lists of the xcrun calls.
    std::vector<json> xcrun_args() const
    {
        std::vector<json> out;
        for (auto& line : log("xcrun"))
            out.push_back(line["args"]);
        return out;
    }

private:
    void scenario(std::unique_ptr<ScopedEnv>& holder, const char* variable, const char* file, const json& s)
    {
        auto path = m_dir.path() / file;
        testing_support::write_file(path, s.dump());
        holder.reset(); // restore the old value before saving it again
        holder = std::make_unique<ScopedEnv>(variable, path.string());
    }

    TempDir m_dir;
    ScopedEnv m_path, m_state, m_xcrun_log, m_xcodebuild_log, m_swift_log, m_open_log;
    ScopedEnv m_xcrun_scenario, m_xcodebuild_scenario, m_swift_scenario, m_display, m_wayland, m_tmpdir;
    std::unique_ptr<ScopedEnv> m_only;
    std::unique_ptr<ScopedEnv> m_xcrun_scenario_holder, m_xcodebuild_scenario_holder, m_swift_scenario_holder;
};

} // namespace xcode_test
