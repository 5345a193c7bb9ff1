#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// What the loopback shell lets in, decided from a request's head alone,
// before any of its body is read. Plain values in, a verdict out: no socket,
// no server, no state.
namespace gate {

// The largest body any request may carry.
inline constexpr uint64_t max_body = 256ull << 20;
// The request line's path, and each header with its name.
inline constexpr size_t max_line = 8 * 1024;

// What the gate reads of a request's head. The views point into the
// server's copy of the head and live as long as the request.
struct Head {
    std::string_view method;
    std::string_view path;    // without the query
    size_t longest_field = 0; // the longest header, name and value together
    // Every value sent for these headers, in the order sent.
    std::vector<std::string_view> hosts, origins, keys;
    // Every name and value of the query.
    std::vector<std::string_view> query;
    std::optional<uint64_t> declared_length; // Content-Length, when sent
};

// Who the server is.
struct Own {
    std::string_view host;   // 127.0.0.1:PORT
    std::string_view origin; // http://127.0.0.1:PORT
    std::string_view secret; // the per-launch key
};

enum class Route { Asset, Invoke, Open, Events };

struct Verdict {
    // An HTTP status and its plain-text body when refused; 0 when let in.
    unsigned status = 0;
    std::string_view text;
    Route route = Route::Asset; // where a request that is let in goes

    bool admitted() const { return status == 0; }
};

// A body that turned out larger than `max_body` while it arrived.
inline constexpr Verdict body_too_large{413, "request body too large\n", Route::Asset};

// Refuses, in this order: a path or a header longer than `max_line`; a
// request to the bridge (a path under "/__") without exactly one key header
// equal to the secret, exactly one Host equal to the server's own, no Origin
// or exactly the server's own, and the secret nowhere in the query; a
// declared body over `max_body`; a page request other than GET or HEAD; a
// bridge path and method that name no route. Lets the rest in, to the page
// or to the bridge's route.
Verdict check(const Head& head, const Own& own);

} // namespace gate
