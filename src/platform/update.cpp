/*
 * Asks a release endpoint for a newer version of this build's platform and, when one exists,
 * downloads its package and hands it to `install`. `update_once` runs the chain: it checks that an
 * endpoint, a key and a platform name exist, then `fetch_release` and `read_release` turn the
 * endpoint's JSON into a `Release`, `is_newer` compares versions, and `download`, given to
 * `install` as its fetch step, saves the package. Every request goes through `get`, which first
 * checks the address with curl's URL parser and then fixes the redirect, encoding and stop fields
 * itself.
 */
#include "platform/update.h"

#include "config/app_config.h"
#include "platform/curl_lib.h"
#include "platform/http.h"
#include "platform/json.h"

#include <charconv>
#include <memory>

namespace update {

namespace {

// The largest release document read, 64 KiB; it is both the answer limit and the basis of the time
// limit in `fetch_release`.
constexpr size_t max_document_bytes = 64 * 1024;

// Lets a unique_ptr free a parsed curl URL through the same loaded API that made it.
struct UrlDeleter {
    const curl_lib::Api* api;
    void operator()(CURLU* url) const { api->url_cleanup(url); }
};

// Answers an empty string when curl cannot give the part, and frees curl's copy after copying it
// into a std::string.
std::string url_part(const curl_lib::Api* api, CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (api->url_get(url, part, &text, 0) != CURLUE_OK)
        return {};
    std::string out = text;
    api->free(text);
    return out;
}

// https, or in a test build plain http to this machine.
bool allowed_address(const curl_lib::Api* api, const Settings& settings, const std::string& address)
{
    // The address is parsed by curl itself, so the scheme and host checked here are the ones the
    // transfer will use.
    std::unique_ptr<CURLU, UrlDeleter> url(api->url(), UrlDeleter{api});
    if (!url || api->url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return false;
    auto scheme = url_part(api, url.get(), CURLUPART_SCHEME);
    if (scheme == "https")
        return true;
    // curl gives an IPv6 host with its brackets, so the loopback address is matched as "[::1]".
    auto host = url_part(api, url.get(), CURLUPART_HOST);
    return settings.loopback_http && scheme == "http"
        && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

// One GET with no headers of our own (the request's own fields set, its
// address and answer limit among them); a redirect may never leave https, in
// any build.
Result<http::Response> get(const Settings& settings, http::Request request, const Stop& stop)
{
    auto loaded = curl_lib::load();
    if (!loaded)
        return fail(loaded.error());
    if (!allowed_address(*loaded, settings, request.url))
        return fail("the address is not allowed for updates");
    // These fields are set after the caller's, so no caller can loosen redirects, even with
    // loopback_http on.
    request.redirects = http::Redirects::HttpsOnly;
    request.max_redirects = 5;
    request.accept = http::Encoding::AsIs;
    request.stop = stop;
    return http::send(request);
}

// Every key must be listed, and since an object's keys are unique, an equal count means every
// listed key is also present; {"version":…} alone fails on the count.
bool has_only(const json& object, std::initializer_list<std::string_view> keys)
{
    for (const auto& [key, _] : object.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            return false;
    }
    return object.size() == keys.size();
}

} // namespace

Settings shipped_settings()
{
#ifdef TALLOX_RELEASE_UPDATE
    // In any other build the empty endpoint makes `update_once` answer "not configured".
    return Settings{config::update_endpoint, config::update_pubkey, false};
#else
    return {};
#endif
}

std::string_view target()
{
#if defined(__APPLE__) && defined(__aarch64__)
    return "macos-arm64";
#elif defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    // An unknown platform gives an empty name, which `update_once` treats as not configured.
    return "";
#endif
}

std::optional<std::vector<uint32_t>> parse_version(std::string_view text)
{
    std::vector<uint32_t> groups;
    while (true) {
        auto dot = text.find('.');
        auto group = text.substr(0, dot);
        // At most nine digits keep the value below 1,000,000,000, which always fits in uint32_t,
        // so from_chars cannot overflow here.
        if (group.empty() || group.size() > 9 || group.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        uint32_t value = 0;
        std::from_chars(group.data(), group.data() + group.size(), value);
        groups.push_back(value);
        if (groups.size() > 4)
            return std::nullopt;
        if (dot == std::string_view::npos)
            return groups;
        text.remove_prefix(dot + 1);
    }
}

bool is_newer(std::string_view offered, std::string_view running)
{
    auto a = parse_version(offered);
    auto b = parse_version(running);
    if (!a || !b)
        return false;
    // Missing groups count as 0, so 0.1.53 and 0.1.53.0 are the same.
    a->resize(4, 0);
    b->resize(4, 0);
    // vector comparison is lexicographic: "0.2" becomes [0,2,0,0] and "0.1.53" becomes [0,1,53,0],
    // so 0.2 is newer because 2 > 1 in the second group.
    return *a > *b;
}

Result<std::optional<Release>> read_release(std::string_view document, std::string_view target)
{
    // The callback accepts whatever the parser passes to it; strictness comes from the checks that
    // follow.
    auto doc = json_io::parse(document, [](const std::vector<std::string>&) { return true; });
    if (!doc || !doc->is_object() || !has_only(*doc, {"version", "packages"}))
        return fail("the release document is not readable");
    const json* version = member(*doc, "version", json::value_t::string);
    const json* packages = member(*doc, "packages", json::value_t::object);
    if (!version || !packages || !parse_version(version->get_ref<const std::string&>()))
        return fail("the release document is not readable");
    auto entry = packages->find(std::string(target));
    // A document without this platform is not an error; it means no release for us.
    if (entry == packages->end())
        return std::optional<Release>();
    if (!entry->is_object() || !has_only(*entry, {"url", "size", "signature"}))
        return fail("the release document is not readable");
    const json* url = member(*entry, "url", json::value_t::string);
    // A negative or fractional size is not number_unsigned, so `member` yields null and the
    // document is refused.
    const json* size = member(*entry, "size", json::value_t::number_unsigned);
    const json* signature = member(*entry, "signature", json::value_t::string);
    if (!url || !size || !signature)
        return fail("the release document is not readable");
    Release release{version->get<std::string>(),
                    Package{url->get<std::string>(), size->get<uint64_t>(), signature->get<std::string>()}};
    // A zero size is refused too, since `download` uses it as the answer limit.
    if (release.package.size == 0 || release.package.size > max_package_bytes)
        return fail("the package's size is out of bounds");
    return std::optional<Release>(std::move(release));
}

Result<std::optional<Release>> fetch_release(const Settings& settings, const Stop& stop)
{
    http::Request request;
    request.url = settings.endpoint;
    request.max_answer = max_document_bytes;
    // The whole transfer has the time of its size, as every web request.
    request.total_limit = http::limit_for(max_document_bytes);
    // TRY returns the failure of the request itself; only a completed answer reaches the status
    // checks.
    auto answer = TRY(get(settings, std::move(request), stop));
    if (answer.status == 204)
        return std::optional<Release>();
    if (answer.status != 200)
        return fail("the endpoint answered HTTP status " + std::to_string(answer.status));
    return read_release(answer.body, target());
}

Result<void> download(const Settings& settings, const Package& package, const std::filesystem::path& file,
                      const Stop& stop)
{
    http::Request request;
    request.url = package.url;
    // Never more than announced; the time limit follows from the size.
    request.max_answer = size_t(package.size);
    request.save_to = file;
    auto answer = TRY(get(settings, std::move(request), stop));
    std::error_code error;
    // The size is taken before the status check, and `error` is tested only once the status is
    // 200.
    auto written = std::filesystem::file_size(file, error);
    if (answer.status != 200) {
        std::filesystem::remove(file, error);
        return fail("the package answer was HTTP status " + std::to_string(answer.status));
    }
    if (error)
        return fail("the package could not be written");
    if (written != package.size)
        return fail("the package is not of the announced size");
    return {};
}

Result<std::string> update_once(const Settings& settings, const std::filesystem::path& installed, const Layout& layout,
                                Disk& disk, const Stop& stop)
{
    if (settings.endpoint.empty() || settings.pubkey.empty() || target().empty())
        return fail("updates are not configured");
    // The key is parsed before any request, so a malformed key fails without contacting the
    // endpoint.
    auto key = TRY(parse_public_key(settings.pubkey));
    auto release = TRY(fetch_release(settings, stop));
    // An equal or older release, or a version that does not parse, is reported as "no newer
    // release".
    if (!release || !is_newer(release->version, config::version))
        return fail("no newer release");
    Offer offer{release->version, std::string(target()), release->package.signature};
    TRY(install(disk, installed, layout, offer, key,
                [&](const std::filesystem::path& file) { return download(settings, release->package, file, stop); }));
    return release->version;
}

} // namespace update
