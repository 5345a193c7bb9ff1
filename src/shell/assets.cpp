/*
 * Maps request paths onto the build-time table of Brotli-compressed page files. resolve cuts the
 * query and fragment, percent-decodes, trims one slash at each end, then tries a fixed list of
 * candidate keys through a linear scan of table(). decompress streams an entry through the Brotli
 * decoder, and lookup combines both with mime_type into an Asset.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace assets {

namespace {

std::string percent_decode(std::string_view in)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // A '%' followed by two hex digits becomes that byte, e.g. "%20" a space; any other '%' is
        // copied as it stands.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

const Entry* find(std::string_view key)
{
    for (const auto& e : table())
        if (e.path == key)
            return &e;
    return nullptr;
}

} // namespace

std::string mime_type(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
        {".webp", "image/webp"},
    }};
    // Suffixes compare case-sensitively and in table order, so "INDEX.HTML" gets the generic type.
    for (auto [ext, type] : types)
        if (path.ends_with(ext))
            return std::string(type);
    return "application/octet-stream";
}

std::optional<std::string> decompress(const Entry& entry)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::nullopt;
    std::string out;
    std::array<uint8_t, 4096> buffer;
    size_t available_in = entry.size;
    const uint8_t* next_in = entry.data;
    BrotliDecoderResult result;
    // Each round drains up to 4096 bytes and repeats while the decoder wants more room; input that
    // ends early stops with NEEDS_MORE_INPUT and, like an error, fails below.
    do {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder is freed before the result is checked, so no return path keeps it.
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    return out;
}

const Entry* resolve(std::string_view request_path)
{
    // Query and fragment are cut before decoding, so an encoded "?" stays part of the path.
    if (auto q = request_path.find_first_of("?#"); q != std::string_view::npos)
        request_path = request_path.substr(0, q);
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    // Example: "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html"; the last makes unknown paths serve the index, so null means the table lacks
    // "/index.html".
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")})
        if (const Entry* entry = find("/" + candidate))
            return entry;
    return nullptr;
}

std::optional<Asset> lookup(std::string_view request_path)
{
    const Entry* entry = resolve(request_path);
    if (!entry)
        return std::nullopt;
    // A damaged entry gives no asset, the same as a missing one.
    auto body = decompress(*entry);
    if (!body)
        return std::nullopt;
    return Asset{std::string(entry->path), mime_type(entry->path), std::move(*body)};
}

} // namespace assets
