#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// The first line a loopback server prints: http://127.0.0.1:PORT/ with an
// optional #k=KEY (the echo server has no key).
struct LoopbackAddress {
    int port = 0;
    std::string key;
};

inline std::optional<LoopbackAddress> parse_address(std::string_view line)
{
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!line.starts_with(prefix))
        return std::nullopt;
    line.remove_prefix(prefix.size());
    LoopbackAddress address;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), address.port);
    if (error != std::errc() || address.port <= 0 || address.port > 65535)
        return std::nullopt;
    line.remove_prefix(static_cast<size_t>(end - line.data()));
    if (!line.starts_with("/"))
        return std::nullopt;
    line.remove_prefix(1);
    if (line.starts_with("#k="))
        address.key = line.substr(3);
    else if (!line.empty())
        return std::nullopt;
    return address;
}

} // namespace bench
