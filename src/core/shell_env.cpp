/*
 * Builds the PATH the process runs with. login_shell_path runs the user's shell as a login,
 * interactive shell that prints PATH between two markers, and cut_out takes that text back out.
 * extras_part lists the usual tool folders that exist, with node version folders ordered newest
 * first by version_key. merge joins these parts with the inherited PATH, keeping each entry where
 * it first appears. hydrate_path calls these in that order and only touches the environment when
 * the result is not empty.
 */
#include "core/shell_env.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

namespace shell_env {

namespace {

// A value that is unset or not valid UTF-8 counts as absent, so callers fall back to their own
// defaults.
std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !utf8::valid(value))
        return std::nullopt;
    return std::string(value);
}

// Also true for empty text, since all_of holds on an empty range; the unsigned char keeps isspace
// defined for bytes above 127.
bool blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// One leading '+' is dropped because from_chars rejects it. Empty text, trailing non-digits or a
// value past 64 bits give none: "+3" gives 3, "0-rc" gives none.
std::optional<uint64_t> parse_unsigned(std::string_view part)
{
    if (part.starts_with('+'))
        part.remove_prefix(1);
    if (part.empty())
        return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

// Node version folders newest first; equal keys keep the listing's order.
std::vector<std::filesystem::path> node_bins(const std::filesystem::path& home)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<VersionKey, fs::path>> versions;
    std::error_code ec;
    // A missing folder or a listing error ends the loop quietly, leaving fewer or no versions.
    fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        versions.emplace_back(version_key(it->path().filename().native()), it->path());
    // Keys compare element by element, so {20,11,1} from "v20.11.1" sorts ahead of {20,9,0} from
    // "v20.9.0".
    std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> bins;
    for (const auto& [key, path] : versions)
        bins.push_back(path / "bin");
    return bins;
}

} // namespace

std::string shell_program()
{
    return env_text("SHELL").value_or("/bin/zsh");
}

std::string shell_command()
{
    std::string m(marker);
    return "printf '" + m + "%s" + m + "' \"$PATH\"";
}

VersionKey version_key(std::string_view folder_name)
{
    if (!utf8::valid(folder_name))
        return {};
    // Every leading 'v' is skipped. A name made only of 'v's leaves rest empty, and the loop then
    // ends with an empty key, which sorts last.
    size_t start = folder_name.find_first_not_of('v');
    std::string_view rest = start == std::string_view::npos ? std::string_view() : folder_name.substr(start);
    VersionKey key;
    for (;;) {
        size_t dot = rest.find('.');
        // A part that is not wholly digits is skipped rather than ending the key.
        if (auto n = parse_unsigned(rest.substr(0, dot)))
            key.push_back(*n);
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    return key;
}

std::string cut_out(std::string_view shell_output)
{
    size_t first = shell_output.find(marker);
    if (first == std::string_view::npos)
        return {};
    size_t begin = first + marker.size();
    // The search starts past the first marker, so the same marker is never matched twice. Anything
    // after the second marker is ignored.
    size_t second = shell_output.find(marker, begin);
    if (second == std::string_view::npos)
        return {};
    std::string_view between = shell_output.substr(begin, second - begin);
    if (blank(between))
        return {};
    return std::string(between);
}

std::string extras_part(std::string_view home)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    const bool has_home = !home.empty();
    const fs::path h(home);
    if (has_home)
        candidates.push_back(h / ".local/bin");
    for (const char* fixed : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"})
        candidates.emplace_back(fixed);
    if (has_home) {
        for (const char* rel : {".cargo/bin", ".bun/bin", ".deno/bin", "Library/pnpm", ".npm-global/bin", ".grok/bin"})
            candidates.push_back(h / rel);
        for (auto& bin : node_bins(h))
            candidates.push_back(std::move(bin));
    }
    std::string joined;
    for (const auto& path : candidates) {
        std::error_code ec;
        // A folder whose check fails is treated as missing; a path that is not UTF-8 is left out
        // so PATH stays valid text.
        if (!fs::is_directory(path, ec) || !utf8::valid(path.native()))
            continue;
        if (!joined.empty())
            joined += ':';
        joined += path.native();
    }
    return joined;
}

std::string merge(const std::vector<std::string_view>& parts)
{
    // The views point into `parts`, which outlive the call. For example, {"/a:/b", "/b::/c"}
    // merges to "/a:/b:/c".
    std::unordered_set<std::string_view> seen;
    std::string joined;
    for (std::string_view part : parts) {
        for (;;) {
            size_t colon = part.find(':');
            std::string_view entry = part.substr(0, colon);
            if (!entry.empty() && seen.insert(entry).second) {
                if (!joined.empty())
                    joined += ':';
                joined += entry;
            }
            if (colon == std::string_view::npos)
                break;
            part.remove_prefix(colon + 1);
        }
    }
    return joined;
}

std::string login_shell_path(const std::string& shell, std::chrono::milliseconds limit)
{
    process::Options options;
    // No terminal: an interactive shell must not take over or wait on ours.
    options.detach_terminal = true;
    options.time_limit = limit;
    // -l makes it a login shell and -i an interactive one, so both kinds of start-up files set
    // PATH; -c runs the printing command.
    auto output = process::run({shell, "-lic", shell_command()}, options);
    // The exit status is not looked at: a shell that printed the markers
    // and then failed still knows its PATH.
    if (!output)
        return {};
    return cut_out(utf8::lossy(output->out));
}

void hydrate_path(std::chrono::milliseconds limit)
{
    std::string from_shell = login_shell_path(shell_program(), limit);
    std::string extras = extras_part(paths::env("HOME"));
    std::string inherited = env_text("PATH").value_or("");
    // Entries from the login shell come first, then the tool folders, then the inherited PATH.
    // Later repeats of an entry are dropped.
    std::string path = merge({from_shell, extras, inherited});
    if (!path.empty())
        ::setenv("PATH", path.c_str(), 1);
}

} // namespace shell_env
