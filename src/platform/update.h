#pragma once

#include "platform/result.h"
#include "platform/update_install.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The background self-update: asks the release endpoint whether a newer
// version exists for this platform, downloads and verifies it, and installs
// it over the running application.
namespace update {

struct Settings {
    std::string endpoint; // the address to GET; empty: no updates
    std::string pubkey;   // minisign public key, see parse_public_key
    // Test builds only: plain http to a loopback host is allowed for the
    // endpoint and packages (never for a redirect).
    bool loopback_http = false;
};

// What this build was configured with: the product's endpoint and key in a
// release build, nothing in any other.
Settings shipped_settings();

// This build's platform as the release document names it.
std::string_view target();

// 1 to 4 dot-separated groups of 1 to 9 digits; none for anything else.
std::optional<std::vector<uint32_t>> parse_version(std::string_view text);
// Whether `offered` is a later version than `running`, comparing the groups
// as numbers; false when either does not parse.
bool is_newer(std::string_view offered, std::string_view running);

// The largest package we download.
inline constexpr uint64_t max_package_bytes = uint64_t(1) << 30;

struct Package {
    std::string url;
    uint64_t size = 0;
    std::string signature; // the whole .minisig text
};

struct Release {
    std::string version;
    Package package;
};

// The release document, read strictly: {"version", "packages": {TARGET:
// {"url", "size", "signature"}}}, no other or repeated keys, a parsable
// version and a size from 1 to max_package_bytes. None when it holds no
// package for `target`.
Result<std::optional<Release>> read_release(std::string_view document, std::string_view target);

// Asked now and then during a transfer; true ends it.
using Stop = std::function<bool()>;

// GETs the endpoint: none for 204, the release for 200 (a document of at
// most 64 KiB), a failure for anything else.
Result<std::optional<Release>> fetch_release(const Settings& settings, const Stop& stop);

// Streams the package to `file`: status 200 and exactly `package.size`
// bytes, else a failure.
Result<void> download(const Settings& settings, const Package& package, const std::filesystem::path& file,
                      const Stop& stop);

// The whole update, once: answers the version installed over `installed`
// (laid out as `layout` says), or a failure (no endpoint, no newer release,
// or any step that failed).
Result<std::string> update_once(const Settings& settings, const std::filesystem::path& installed, const Layout& layout,
                                Disk& disk, const Stop& stop);

} // namespace update
