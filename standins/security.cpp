// Stand-in for the macOS `security` tool: generic passwords and the listing
// of code-signing identities, with the real tool's arguments, output and
// exit codes.
//
//   security add-generic-password [-U] -s SERVICE -a ACCOUNT -w VALUE
//       stores an item; without -U an existing one is an error (exit 45)
//   security find-generic-password [-s SERVICE] [-a ACCOUNT] [-w] [-g]
//       with -w prints the value and a line feed; else the item's attributes
//   security delete-generic-password [-s SERVICE] [-a ACCOUNT]
//   security find-identity [-v] [-p codesigning]
//
// A missing item prints "security: SecKeychainSearchCopyNext: The specified
// item could not be found in the keychain." on standard error and exits 44.
//
// Environment:
//   TALLOX_KEYCHAIN_DIR          folder of the items file (made 0700; the file
//                                is 0600 from creation and replaced whole);
//                                default $XDG_DATA_HOME (else ~/.local/share)
//                                joined with "tallox-keychain"
//   TALLOX_SECURITY_IDENTITIES   a file with one identity per line, either
//                                `HASH "Display name"` or the display name
//                                alone; lines starting with # are ignored.
//                                Unset: no identities.
//   TALLOX_SECURITY_HANG         runs that never end, as a keychain waiting
//   TALLOX_SECURITY_REFUSE       for a password does; runs that fail with
//                                exit status 1 and a message, as a locked
//                                keychain does. Each a comma-separated list
//                                of COMMAND or COMMAND:SERVICE (the -s
//                                value), such as
//                                "delete-generic-password:tallox-github".
//   TALLOX_SECURITY_HOLD         runs that do their work, then wait before
//   TALLOX_SECURITY_HOLD_DIR     they end, so a test can order what another
//                                command does meanwhile: a held run (the
//                                same list form) creates HOLD_DIR/held, with
//                                its pid in it, once its work is done and
//                                the keychain file is free again, then waits
//                                until HOLD_DIR/release exists (at most 10
//                                minutes; its caller's time limit ends it
//                                sooner)
//   TALLOX_SECURITY_HOLD_BEFORE  runs held the same way before they do their
//                                work (the keychain file not yet opened)
//   TALLOX_SECURITY_HANG_AFTER   runs that do their work, then never end;
//   TALLOX_SECURITY_KILL_AFTER   runs that do their work, then end by
//                                SIGKILL: a tool that did what it was asked
//                                and never said so
//   TALLOX_SECURITY_LOG          a file to which every run appends one line:
//                                its command and the -s and -a values, never
//                                a password

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr int exit_usage = 2;
constexpr int exit_not_found = 44;
constexpr int exit_duplicate = 45;

constexpr std::string_view not_found = "security: SecKeychainSearchCopyNext: The specified item could not be "
                                       "found in the keychain.\n";
constexpr std::string_view duplicate = "security: SecKeychainItemCreateFromContent (<default>): The specified "
                                       "item already exists in the keychain.\n";

void put(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

[[noreturn]] void die(int code, std::string_view message)
{
    put(stderr, message);
    std::exit(code);
}

stdfs::path keychain_dir()
{
    if (auto dir = paths::env("TALLOX_KEYCHAIN_DIR"); !dir.empty())
        return dir;
    auto data = paths::env("XDG_DATA_HOME");
    stdfs::path base = !data.empty() ? stdfs::path(data) : stdfs::path(paths::env("HOME")) / ".local" / "share";
    return base / "tallox-keychain";
}

struct Item {
    std::string service;
    std::string account;
    std::string password;
};

// The items file under an exclusive lock for the whole call, so two tools
// running at once never lose each other's writes.
class Keychain {
public:
    Keychain()
        : m_dir(keychain_dir())
    {
        std::error_code ec;
        stdfs::create_directories(m_dir, ec);
        ::chmod(m_dir.c_str(), 0700);
        m_lock = ::open((m_dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX) != 0)
            die(1, "security: cannot open the keychain in " + m_dir.string() + "\n");
        // Only a file that is not there means no items yet: one that cannot
        // be read is refused, so a write never replaces every item by one.
        if (!stdfs::exists(stdfs::symlink_status(file(), ec)))
            return;
        if (!stdfs::is_regular_file(stdfs::symlink_status(file(), ec)))
            die(1, "security: the keychain file " + file().string() + " is not a regular file\n");
        auto text = fs::read_file(file());
        if (!text)
            die(1, "security: cannot read the keychain file " + file().string() + ": " + text.error() + "\n");
        auto parsed = json_io::parse(*text);
        if (!parsed || !parsed->is_array())
            die(1, "security: the keychain file " + file().string() + " is damaged\n");
        for (const auto& entry : *parsed) {
            auto text_of = [&](const char* key) -> std::string {
                const json* value = member(entry, key, json::value_t::string);
                if (!value)
                    die(1, "security: the keychain file " + file().string() + " is damaged\n");
                return value->get<std::string>();
            };
            m_items.push_back({text_of("service"), text_of("account"), text_of("password")});
        }
    }
    ~Keychain()
    {
        if (m_lock >= 0)
            ::close(m_lock);
    }
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    std::vector<Item>& items() { return m_items; }

    void save()
    {
        json out = json::array();
        for (const auto& item : m_items)
            out.push_back({{"service", item.service}, {"account", item.account}, {"password", item.password}});
        auto written = fs::write_json(file(), out, fs::JsonStyle::Pretty, 0600);
        if (!written)
            die(1, "security: cannot write the keychain: " + written.error() + "\n");
    }

private:
    stdfs::path file() const { return m_dir / "generic-passwords.json"; }

    stdfs::path m_dir;
    int m_lock = -1;
    std::vector<Item> m_items;
};

// Options of one subcommand: those in `with_value` take the next argument.
struct Options {
    std::map<char, std::string> values;
    std::map<char, bool> flags;

    std::optional<std::string> value(char option) const
    {
        auto it = values.find(option);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    bool flag(char option) const { return flags.contains(option); }
};

Options parse_options(int argc, char** argv, std::string_view with_value, std::string_view plain)
{
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() != 2 || arg[0] != '-')
            die(exit_usage, "security: unexpected argument \"" + std::string(arg) + "\"\n");
        char option = arg[1];
        if (with_value.find(option) != std::string_view::npos) {
            if (i + 1 >= argc)
                die(exit_usage, "security: option -" + std::string(1, option) + " requires an argument\n");
            options.values[option] = argv[++i];
        } else if (plain.find(option) != std::string_view::npos) {
            options.flags[option] = true;
        } else {
            die(exit_usage, "security: illegal option -- " + std::string(1, option) + "\n");
        }
    }
    return options;
}

bool matches(const Item& item, const Options& options)
{
    auto service = options.value('s');
    auto account = options.value('a');
    return (!service || *service == item.service) && (!account || *account == item.account);
}

std::string attributes(const Item& item)
{
    auto quoted = [](const std::string& text) { return json(text).dump(); };
    return "keychain: \"" + (keychain_dir() / "login.keychain-db").string() + "\"\n" + "version: 512\n"
        + "class: \"genp\"\n" + "attributes:\n" + "    \"acct\"<blob>=" + quoted(item.account) + "\n"
        + "    \"svce\"<blob>=" + quoted(item.service) + "\n";
}

int add_generic_password(int argc, char** argv)
{
    auto options = parse_options(argc, argv, "sawlDjT", "U");
    auto service = options.value('s').value_or("");
    auto account = options.value('a').value_or("");
    auto password = options.value('w');
    if (!password)
        die(exit_usage, "security: add-generic-password needs -w and the password\n");
    for (const auto& text : {service, account, *password})
        if (!utf8::valid(text))
            die(1, "security: only UTF-8 text can be stored here\n");
    Keychain keychain;
    auto& items = keychain.items();
    for (auto& item : items) {
        if (item.service == service && item.account == account) {
            if (!options.flag('U'))
                die(exit_duplicate, duplicate);
            item.password = *password;
            keychain.save();
            return 0;
        }
    }
    items.push_back({service, account, *password});
    keychain.save();
    return 0;
}

int find_generic_password(int argc, char** argv)
{
    auto options = parse_options(argc, argv, "sal", "wg");
    Keychain keychain;
    for (const auto& item : keychain.items()) {
        if (!matches(item, options))
            continue;
        if (options.flag('w')) {
            put(stdout, item.password + "\n");
        } else {
            put(stdout, attributes(item));
            if (options.flag('g'))
                put(stderr, "password: " + json(item.password).dump() + "\n");
        }
        return 0;
    }
    die(exit_not_found, not_found);
}

int delete_generic_password(int argc, char** argv)
{
    auto options = parse_options(argc, argv, "sal", "");
    Keychain keychain;
    auto& items = keychain.items();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (!matches(*it, options))
            continue;
        put(stdout, attributes(*it));
        items.erase(it);
        keychain.save();
        put(stdout, "password has been deleted.\n");
        return 0;
    }
    die(exit_not_found, not_found);
}

// A stable 40-digit hex hash for an identity listed without one.
std::string hash_of(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    uint64_t h = 1469598103934665603ull;
    for (int round = 0; out.size() < 40; ++round) {
        for (char c : text)
            h = (h ^ uint8_t(c)) * 1099511628211ull;
        h = (h ^ uint64_t(round)) * 1099511628211ull;
        for (int i = 0; i < 16 && out.size() < 40; ++i)
            out += hex[(h >> (i * 4)) & 0xF];
    }
    return out;
}

int find_identity(int argc, char** argv)
{
    parse_options(argc, argv, "p", "v");
    std::vector<std::pair<std::string, std::string>> identities; // hash, display
    if (auto path = paths::env("TALLOX_SECURITY_IDENTITIES"); !path.empty()) {
        auto text = fs::read_file(path);
        if (!text)
            die(1, "security: cannot read " + path + ": " + text.error() + "\n");
        size_t pos = 0;
        while (pos < text->size()) {
            size_t end = text->find('\n', pos);
            if (end == std::string::npos)
                end = text->size();
            std::string line = text->substr(pos, end - pos);
            pos = end + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            if (line.empty() || line.front() == '#')
                continue;
            auto quote = line.find('"');
            if (quote != std::string::npos && quote > 0 && line.back() == '"') {
                auto hash = line.substr(0, quote);
                while (!hash.empty() && hash.back() == ' ')
                    hash.pop_back();
                identities.emplace_back(hash, line.substr(quote + 1, line.size() - quote - 2));
            } else {
                identities.emplace_back(hash_of(line), line);
            }
        }
    }
    int index = 0;
    for (const auto& [hash, display] : identities)
        put(stdout, "  " + std::to_string(++index) + ") " + hash + " \"" + display + "\"\n");
    put(stdout, "     " + std::to_string(identities.size()) + " valid identities found\n");
    return 0;
}

// Whether this run is one that `variable` lists: its command alone, or its
// command and the service it names.
bool listed(const char* variable, int argc, char** argv)
{
    std::string list = paths::env(variable);
    if (list.empty())
        return false;
    std::string service;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "-s")
            service = argv[i + 1];
    const std::string command = argv[1];
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = std::min(list.find(',', pos), list.size());
        std::string entry = list.substr(pos, end - pos);
        if (entry == command || entry == command + ":" + service)
            return true;
        pos = end + 1;
    }
    return false;
}

// Appends this run's command, service and account to TALLOX_SECURITY_LOG.
void log_run(int argc, char** argv)
{
    std::string path = paths::env("TALLOX_SECURITY_LOG");
    if (path.empty())
        return;
    std::string line = argv[1];
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "-s" || std::string_view(argv[i]) == "-a")
            line += std::string(" ") + argv[i] + " " + argv[i + 1];
    line += "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        die(1, "security: cannot write the log " + path + "\n");
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        die(1, "security: cannot write the log " + path + "\n");
    ::close(fd);
}

// A held run's wait: HOLD_DIR/held, with this run's pid, says it got there.
void hold()
{
    stdfs::path dir = paths::env("TALLOX_SECURITY_HOLD_DIR");
    if (dir.empty())
        die(1, "security: TALLOX_SECURITY_HOLD needs TALLOX_SECURITY_HOLD_DIR\n");
    // Whole when it appears: a test reads the pid as soon as it sees it.
    (void)fs::write_atomic(dir / "held", std::to_string(::getpid()) + "\n", 0600);
    std::error_code ec;
    for (int i = 0; i < 60000 && !stdfs::exists(dir / "release", ec); ++i)
        ::usleep(10000);
}

int run(int argc, char** argv)
{
    std::string_view command = argv[1];
    if (command == "add-generic-password")
        return add_generic_password(argc, argv);
    if (command == "find-generic-password")
        return find_generic_password(argc, argv);
    if (command == "delete-generic-password")
        return delete_generic_password(argc, argv);
    if (command == "find-identity")
        return find_identity(argc, argv);
    die(1, "security: unknown command \"" + std::string(command) + "\"\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        die(exit_usage, "usage: security command [command-options and arguments]\n");
    log_run(argc, argv);
    if (listed("TALLOX_SECURITY_HANG", argc, argv))
        for (;;)
            ::pause();
    if (listed("TALLOX_SECURITY_REFUSE", argc, argv))
        die(1, "security: The user name or passphrase you entered is not correct.\n");
    if (listed("TALLOX_SECURITY_HOLD_BEFORE", argc, argv))
        hold();
    const bool held = listed("TALLOX_SECURITY_HOLD", argc, argv);
    // Each command's keychain file and its lock are closed when it returns.
    int code = run(argc, argv);
    std::fflush(stdout);
    if (held)
        hold();
    if (listed("TALLOX_SECURITY_HANG_AFTER", argc, argv))
        for (;;)
            ::pause();
    if (listed("TALLOX_SECURITY_KILL_AFTER", argc, argv))
        ::kill(::getpid(), SIGKILL);
    return code;
}
