/*
 * Supplies the helpers test suites share. Each private resource is undone by its destructor: a
 * temporary folder is removed, an environment variable is restored, and a spawned fake server is
 * killed and reaped. `TestApp` records the App's emitted events and restarts under one mutex,
 * because the App may emit from other threads. File helpers read and write whole files and parse
 * JSON-lines logs, and build paths come from compile-time macros.
 */
#include "test_support.h"

#include "platform/process_testing.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tallox-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the buffer is passed writable.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Resolves any symbolic links in the temporary folder's path.
    m_path = std::filesystem::canonical(pattern);
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : m_name(std::move(name))
{
    // An unset variable leaves `m_old` empty, so the destructor unsets it again instead of setting
    // it to an empty value.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value)
        setenv(m_name.c_str(), value->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

TestApp::TestApp()
{
    m_app.data_dir = m_dir.path() / "data";
    std::filesystem::create_directories(m_app.data_dir);
    m_app.shell.emit = [this](const std::string& event, const json& payload) {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event, payload);
    };
    m_app.shell.restart = [this] {
        std::lock_guard lock(m_mutex);
        m_restarted = true;
    };
}

std::vector<std::pair<std::string, json>> TestApp::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool TestApp::restarted() const
{
    std::lock_guard lock(m_mutex);
    return m_restarted;
}

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream flushes and closes at the end of this statement, before the permissions
    // are changed.
    std::ofstream(path, std::ios::binary) << content;
    if (mode)
        std::filesystem::permissions(path, std::filesystem::perms(mode));
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<json> json_lines(const std::string& text)
{
    std::vector<json> out;
    // Only text ended by a line feed is parsed, so "a\nb" yields one value and "b" waits for the
    // next read.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(json::parse(text.substr(at, end - at)));
    return out;
}

std::vector<json> read_json_lines(const std::filesystem::path& path)
{
    return std::filesystem::exists(path) ? json_lines(read_file(path)) : std::vector<json>();
}

unsigned mode_of(const std::filesystem::path& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return ~0u;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::filesystem::path& folder)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    // directory_iterator order is unspecified; sorting makes results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

std::filesystem::path build_dir()
{
    return TALLOX_BUILD_DIR;
}
std::filesystem::path source_dir()
{
    return TALLOX_SOURCE_DIR;
}
std::filesystem::path standins_dir()
{
    return std::filesystem::path(TALLOX_TOOLS_DIR) / "standins";
}
std::filesystem::path fakes_bin_dir()
{
    return std::filesystem::path(TALLOX_TOOLS_DIR) / "fakes" / "bin";
}

LoopbackFake::LoopbackFake(const std::string& program, const std::filesystem::path& config)
{
    process::Options options;
    // A group of its own lets the destructor kill the server together with anything it started.
    options.own_group = true;
    auto child = process::spawn({(fakes_bin_dir() / program).string(), config.string()}, options);
    if (!child)
        throw std::runtime_error(child.error().message);
    m_pid = child->pid;
    m_out_fd = child->out_fd;
    m_err_fd = child->err_fd;
    std::string line;
    char c = 0;
    // Reads one byte at a time so nothing past the port line is consumed. If output ends first,
    // the URL holds whatever arrived.
    while (::read(m_out_fd, &c, 1) == 1 && c != '\n')
        line += c;
    m_url = "http://127.0.0.1:" + line;
}

LoopbackFake::~LoopbackFake()
{
    process::kill_group(m_pid);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    ::close(m_out_fd);
    ::close(m_err_fd);
}

} // namespace testing_support
