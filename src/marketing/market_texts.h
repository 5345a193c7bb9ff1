#pragma once

// Messages of the App Store market data, each the start of the failure it
// names.

#include <string_view>

namespace market::texts {

inline constexpr std::string_view search_failed = "App Store search failed: ";
inline constexpr std::string_view lookup_failed = "App lookup failed: ";
inline constexpr std::string_view reviews_failed = "Reviews fetch failed: ";
inline constexpr std::string_view chart_failed = "Chart fetch failed: ";
inline constexpr std::string_view movers_failed = "Movers fetch failed: ";
// Between the service's words and the status number, which a ")" closes:
// "Movers fetch failed: the service did not accept the sign-in (status 401)".
inline constexpr std::string_view status_code = " (status ";

} // namespace market::texts
