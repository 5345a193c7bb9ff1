#pragma once

#include "shell/assets.h"

#include <string>
#include <string_view>
#include <unordered_map>

struct MHD_Response;

namespace shell {

// Whether an Accept-Encoding value lists `br` without `q=0`.
bool accepts_brotli(std::string_view accept_encoding);

// The loopback shell's answers for the page, made on first use and kept for
// the cache's life: the stored Brotli bytes as they are, and the plain bytes
// decompressed once. Each carries the page's type, content-security policy
// and `Vary: Accept-Encoding`. Used from the server's thread only.
class AssetCache {
public:
    AssetCache() = default;
    // Destroys every response it made; none may still be queued.
    ~AssetCache();
    AssetCache(const AssetCache&) = delete;
    AssetCache& operator=(const AssetCache&) = delete;

    // The response for `entry`, owned by the cache; null when its stored
    // bytes cannot be decompressed.
    MHD_Response* response(const assets::Entry& entry, bool brotli);

private:
    struct Served {
        MHD_Response* brotli = nullptr;
        MHD_Response* plain = nullptr;
        std::string plain_bytes; // what `plain` sends
    };
    std::unordered_map<const assets::Entry*, Served> m_served;
};

} // namespace shell
