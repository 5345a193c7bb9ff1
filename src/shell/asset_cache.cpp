/*
 * Serves the page's compressed assets through libmicrohttpd. accepts_brotli decides from the
 * Accept-Encoding header whether the stored Brotli bytes may be sent as they are. AssetCache makes
 * one response per entry and encoding on its first request, keeps it keyed by the entry's address,
 * and destroys every response it made when the cache goes.
 */
#include "shell/asset_cache.h"

#include "config/app_config.h"

#include <microhttpd.h>
#include <strings.h>

namespace shell {

bool accepts_brotli(std::string_view header)
{
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    // Items after a comma are checked in turn; the first naming br decides, e.g. "gzip, br;q=0.5"
    // gives true and "br;q=0" false.
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        size_t semi = item.find(';');
        if (std::string_view token = trim(item.substr(0, semi));
            token.size() != 2 || strncasecmp(token.data(), "br", 2) != 0)
            continue;
        if (semi == std::string_view::npos)
            return true;
        std::string_view q = trim(item.substr(semi + 1));
        // A parameter other than q leaves br accepted.
        if (!q.starts_with("q=") && !q.starts_with("Q="))
            return true;
        q.remove_prefix(2);
        // Any character besides '0' and '.' makes q nonzero: "0.000" gives false, "0.1" or "1"
        // true.
        return q.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

AssetCache::~AssetCache()
{
    for (auto& [entry, s] : m_served) {
        if (s.brotli)
            MHD_destroy_response(s.brotli);
        if (s.plain)
            MHD_destroy_response(s.plain);
    }
}

MHD_Response* AssetCache::response(const assets::Entry& entry, bool brotli)
{
    // operator[] makes an empty Served on an entry's first request; later requests reuse its
    // responses.
    Served& s = m_served[&entry];
    auto dressed = [&entry](MHD_Response* r) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, assets::mime_type(entry.path).c_str());
        MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        MHD_add_response_header(r, "Content-Security-Policy", config::content_security_policy);
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        return r;
    };
    if (brotli) {
        if (!s.brotli) {
            // Persistent mode sends the stored bytes in place without copying them, so they must
            // outlive the response.
            s.brotli = dressed(MHD_create_response_from_buffer(entry.size, const_cast<unsigned char*>(entry.data),
                                                               MHD_RESPMEM_PERSISTENT));
            MHD_add_response_header(s.brotli, MHD_HTTP_HEADER_CONTENT_ENCODING, "br");
        }
        return s.brotli;
    }
    if (!s.plain) {
        // Decompressed once into plain_bytes, which the persistent response points into and which
        // must not change afterwards; on failure plain stays null, so the next request tries
        // again.
        auto plain = assets::decompress(entry);
        if (!plain)
            return nullptr;
        s.plain_bytes = std::move(*plain);
        s.plain = dressed(
            MHD_create_response_from_buffer(s.plain_bytes.size(), s.plain_bytes.data(), MHD_RESPMEM_PERSISTENT));
    }
    return s.plain;
}

} // namespace shell
