#pragma once

#include <cstdlib>
#include <string>

// The application's configuration: one place for identity, window and
// service addresses. Addresses may be pointed at loopback fakes by tests
// through TALLOX_TEST_* environment variables (see service_url).
namespace config {

inline constexpr const char* product_name = "tallox";
inline constexpr const char* identifier = "com.norvadyn.tallox";
inline constexpr const char* version = "0.1.53";
inline constexpr const char* description = "tallox — ship native iOS apps, locally, fast";

struct Window {
    const char* label;
    const char* page;
    const char* title;
    int width;
    int height;
    int min_width;
    int min_height;
};
inline constexpr Window main_window{"main", "index.html", "tallox", 1180, 820, 1100, 720};

// The page's content-security policy, sent with every page asset.
inline constexpr const char* content_security_policy =
    "default-src 'self'; img-src 'self' data: https:; object-src 'none'; "
    "base-uri 'none'; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src "
    "'self'; "
    "connect-src 'self'";

// Schemes the link opener hands to the system.
inline constexpr const char* link_schemes[] = {"http", "https", "mailto", "tel"};

// The release endpoint and the minisign public key (base64 of the two-line
// key file) releases are checked against. Only a release build carries them
// (cmake -DTALLOX_RELEASE_UPDATE=ON); any other build never asks for updates.
#ifdef TALLOX_RELEASE_UPDATE
inline constexpr const char* update_endpoint = "https://tallox.norvadyn.com/api/update";
inline constexpr const char* update_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUE3QzQ2RjFCQjI4NzRBOA"
    "pSV1NvZENpNzhVWjhXdTFlT1ZwQzFBMHFDUHoxVF"
    "g5SDZVdXNQM0dIZ1VWcGVBc2lSY0paamJHKwo=";
#endif

// A service's base address: the value of the environment variable `env_name`
// when a test set it (a loopback fake), else the built-in address.
inline std::string service_url(const char* default_url, const char* env_name)
{
    const char* value = std::getenv(env_name);
    return value && *value ? std::string(value) : std::string(default_url);
}

// GitHub: the web host (device flow, token exchange, git over HTTPS) and the
// API host (the user, repository creation).
inline constexpr const char* github_web = "https://github.com";
inline constexpr const char* github_api = "https://api.github.com";
inline constexpr const char* github_web_env = "TALLOX_TEST_GITHUB_WEB";
inline constexpr const char* github_api_env = "TALLOX_TEST_GITHUB_API";
// The OAuth app's public client id (the device flow has no client secret).
inline constexpr const char* github_client_id = "Ov23liT4llox5Dev1ce0";
// The commit author's address on pushes.
inline constexpr const char* contact_email = "hello@norvadyn.com";

// Apple's public App Store services: the web service (search, lookup,
// customer reviews) and the marketing feed (charts).
inline constexpr const char* appstore_web = "https://itunes.apple.com";
inline constexpr const char* appstore_feed = "https://rss.applemarketingtools.com";
inline constexpr const char* appstore_web_env = "TALLOX_TEST_APPSTORE_WEB";
inline constexpr const char* appstore_feed_env = "TALLOX_TEST_APPSTORE_FEED";

// The cloud backend's origin and its publishable key (public by design: it
// only names the project to the backend).
inline constexpr const char* cloud_base = "https://cloud.tallox.norvadyn.com";
inline constexpr const char* cloud_base_env = "TALLOX_TEST_CLOUD";
inline constexpr const char* cloud_publishable_key = "sb_publishable_T4lloxDesktopC1ient0Pub1ishab1e";

// The avatar service the page loads pictures from.
inline constexpr const char* avatar_host = "https://www.gravatar.com";
inline constexpr const char* avatar_host_env = "TALLOX_TEST_AVATAR";

// The user's own database provider: its management service, the domain its
// project addresses end with, and where its command-line tool is explained.
inline constexpr const char* supabase_api = "https://api.supabase.com";
inline constexpr const char* supabase_api_env = "TALLOX_TEST_SUPABASE_API";
inline constexpr const char* supabase_project_domain = "supabase.co";
inline constexpr const char* supabase_cli_guide =
    "https://supabase.com/docs/guides/local-development/cli/getting-started";

} // namespace config
