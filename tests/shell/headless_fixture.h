#pragma once

#include "config/app_config.h"
#include "platform/process_testing.h"
#include "test_support.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace headless_test {

// How long a client waits for an answer: only a guard against a test that
// hangs, far past every bound a command has in these tests (a web request's
// minute, a keychain run's limit, a sync of a few requests), so a loaded
// machine on which a command is still working never fails a test by it.
inline constexpr time_t answer_guard_seconds = 300;

// One running test build of the loopback shell, in a private HOME; `exe`
// may name a copy of it, `extra_env` adds to its environment.
class Headless {
public:
    explicit Headless(std::string exe = {}, std::vector<std::pair<std::string, std::string>> extra_env = {})
    {
        if (exe.empty())
            exe = (testing_support::build_dir() / "tests" / "tallox-headless-test").string();
        process::Options options;
        options.own_group = true;
        options.env = {{"HOME", m_home.path().string()},
                       {"XDG_DATA_HOME", ""},
                       {"SHELL", "/bin/true"},
                       {"PATH", testing_support::standins_dir().string() + ":" + std::string(std::getenv("PATH"))},
                       {"TALLOX_OPEN_LOG", (m_home / "open.log").string()}};
        for (auto& pair : extra_env)
            options.env.push_back(std::move(pair));
        auto child = process::spawn({exe}, options);
        if (!child)
            throw std::runtime_error(child.error().message);
        m_child = *child;
        first_line = read_line();
        adopt(first_line);
    }
    ~Headless()
    {
        stop();
        ::close(m_child.out_fd);
        ::close(m_child.err_fd);
    }
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    int stop()
    {
        if (m_child.pid <= 0)
            return m_status;
        ::kill(m_child.pid, SIGTERM);
        ::waitpid(m_child.pid, &m_status, 0);
        m_child.pid = -1;
        return m_status;
    }
    // Sends SIGTERM and waits up to `guard` for the process to end; true
    // when it ended (with exit status 0), false when it had to be killed.
    bool ends_on_sigterm(std::chrono::milliseconds guard)
    {
        if (m_child.pid <= 0)
            return false;
        ::kill(m_child.pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + guard;
        while (::waitpid(m_child.pid, &m_status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-m_child.pid, SIGKILL);
                ::waitpid(m_child.pid, &m_status, 0);
                m_child.pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_child.pid = -1;
        return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
    }
    // What the server printed after its address line; call after stop().
    std::string output() const { return read_all(m_child.out_fd); }
    // What the server wrote to its standard error so far (a sanitizer's
    // report among it), without waiting for more.
    std::string errors() const
    {
        ::fcntl(m_child.err_fd, F_SETFL, ::fcntl(m_child.err_fd, F_GETFL) | O_NONBLOCK);
        return read_all(m_child.err_fd);
    }
    // After a relaunch: the new server's address line, whose port and key
    // this then talks to.
    bool follow_relaunch() { return adopt(read_line()); }
    std::string read_line() const
    {
        std::string line;
        char c;
        while (::read(m_child.out_fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }
    pid_t pid() const { return m_child.pid; }
    bool running() const { return m_child.pid > 0 && ::waitpid(m_child.pid, nullptr, WNOHANG) == 0; }

    httplib::Headers headers(std::string host = "") const
    {
        return {{"X-Tallox-Key", key}, {"Host", host.empty() ? own_host() : host}};
    }
    std::string own_host() const { return "127.0.0.1:" + std::to_string(port); }
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(answer_guard_seconds, 0);
        return c;
    }
    // The envelope, or {"status": N} for any other answer.
    json post(const std::string& body) const
    {
        auto res = client().Post("/__invoke", headers(), body, "application/json");
        if (!res)
            return json{{"status", -1}};
        json answer = json::parse(res->body, nullptr, false);
        if (answer.is_discarded())
            return json{{"status", res->status}};
        answer["status"] = res->status;
        return answer;
    }
    json invoke(const std::string& cmd, const json& a) const
    {
        auto res = client().Post("/__invoke", headers(), json{{"cmd", cmd}, {"args", a}}.dump(), "application/json");
        if (!res || res->status != 200)
            return json{{"status", res ? res->status : -1}};
        return json::parse(res->body);
    }
    // Whether another client is answered right now.
    bool answers() const
    {
        return invoke("__test_echo", {{"value", "alive"}}) == json{{"ok", true}, {"value", "alive"}};
    }

    // A plain connected socket that gives up reading or writing after 30 s.
    int connect() const
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::string first_line;
    int port = 0;
    std::string key;
    testing_support::TempDir m_home;

private:
    static std::string read_all(int fd)
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(n));
        return text;
    }

    bool adopt(const std::string& line)
    {
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{64}))")))
            return false;
        port = std::stoi(m[1]);
        key = m[2];
        // The HTTP client library builds its parsers on first use, in
        // code the thread sanitizer cannot see; do that here, before a
        // test starts its own threads.
        (void)client().Get("/", headers());
        return true;
    }

    process::Child m_child;
    int m_status = 0;
};

// Sends everything it can; false once the peer stops taking bytes.
inline bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

// Reads until the peer closes (or 30 s pass without a byte).
inline std::string read_to_end(int fd)
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        out.append(buffer, size_t(n));
    return out;
}

// A sanitizer's shadow memory multiplies what a process holds: the main
// build measures it, a sanitizer build checks the rest.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memory_is_measured = false;
#else
inline constexpr bool memory_is_measured = true;
#endif

// A process's memory from /proc/PID/status, in bytes: `field` is "VmHWM"
// (the most it has held) or "VmRSS" (what it holds now); 0 when unread.
inline size_t process_memory(pid_t pid, std::string_view field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoul(line.substr(field.size() + 1)) * 1024;
    return 0;
}
inline size_t peak_memory(pid_t pid)
{
    return process_memory(pid, "VmHWM");
}
inline size_t resident_memory(pid_t pid)
{
    return process_memory(pid, "VmRSS");
}
// Starts the process's peak (VmHWM) again from what it holds now.
inline bool reset_peak_memory(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

// A project's folder in the shell's data folder.
inline std::filesystem::path project_dir(const Headless& h, const std::string& id)
{
    return h.m_home / ".local" / "share" / config::identifier / "projects" / id;
}

} // namespace headless_test
