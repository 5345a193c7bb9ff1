#pragma once

#include "core/app.h"
#include "platform/json.h"

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A private folder removed when the test ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& rel) const { return m_path / rel; }

private:
    std::filesystem::path m_path;
};

// Sets an environment variable for the scope and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// An App whose data folder is private and whose events are recorded.
class TestApp {
public:
    TestApp();
    // Ends the App's tasks while what their events reach still exists.
    ~TestApp() { m_app.shutdown(); }
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;
    app::App& app() { return m_app; }
    const std::filesystem::path& data_dir() const { return m_app.data_dir; }
    // A copy of every event so far, in emit order.
    std::vector<std::pair<std::string, json>> events() const;
    bool restarted() const;

private:
    TempDir m_dir;
    app::App m_app;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, json>> m_events; // guarded by m_mutex
    bool m_restarted = false;                           // guarded by m_mutex
};

// Writes a file, creating its folders; `mode` applies when not 0.
void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0);
std::string read_file(const std::filesystem::path& path);
// Each line of a JSON-lines text (a fake's request log, a stand-in's record
// of its calls) parsed, in order. A last line without its line feed is still
// being written and is left for the next read; a file that does not exist
// yet has no lines.
std::vector<json> json_lines(const std::string& text);
std::vector<json> read_json_lines(const std::filesystem::path& path);
// A file's permission bits; all bits set when it cannot be looked at.
unsigned mode_of(const std::filesystem::path& path);
// What every command answers for a project id it refuses.
inline const std::string bad_id = "Invalid project id: use only lower-case letters, digits and hyphens.";

// The names in a folder (not below it), sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

// Folders of the build: build/standins (stand-ins for macOS tools),
// build/fakes/bin (fake agent CLIs and servers), build/bin. A sanitizer build
// takes its stand-ins and fakes from the main build (TALLOX_TOOLS_FROM).
std::filesystem::path build_dir();
std::filesystem::path source_dir();
std::filesystem::path standins_dir();
std::filesystem::path fakes_bin_dir();

// One of the loopback fake servers of build/fakes/bin, started with a config
// file for the scope of a test: it prints its port on its first line and is
// killed with its process group at the end.
class LoopbackFake {
public:
    LoopbackFake(const std::string& program, const std::filesystem::path& config);
    ~LoopbackFake();
    LoopbackFake(const LoopbackFake&) = delete;
    LoopbackFake& operator=(const LoopbackFake&) = delete;
    // http://127.0.0.1:PORT
    const std::string& url() const { return m_url; }

private:
    pid_t m_pid = -1;
    int m_out_fd = -1;
    int m_err_fd = -1;
    std::string m_url;
};

} // namespace testing_support
