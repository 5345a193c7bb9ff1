#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

// One file of the built page, Brotli-compressed at build time.
struct Entry {
    std::string_view path; // "/index.html"
    const unsigned char* data;
    size_t size;
};

// The table generated from frontend/dist at build time.
std::span<const Entry> table();

struct Asset {
    std::string path; // the key that was found
    std::string mime_type;
    std::string body; // decompressed
};

// Finds the entry for a request path: percent-decoded, trailing "/" dropped,
// then the path itself, path + ".html", path + "/index.html", "index.html".
const Entry* resolve(std::string_view request_path);

// The entry `resolve` finds, decompressed.
std::optional<Asset> lookup(std::string_view request_path);

// Decompresses one entry; empty when the stored bytes are damaged.
std::optional<std::string> decompress(const Entry& entry);

std::string mime_type(std::string_view path);

} // namespace assets
