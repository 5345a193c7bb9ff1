/*
 * Decides a request's fate from its head alone: the length limits first, then authentication for
 * paths under "/__", then the declared body size, and finally method and path pick a route. A
 * refusal carries a status and its text.
 */
#include "shell/request_gate.h"

#include <sodium.h>

#include <algorithm>

namespace gate {

namespace {

// In constant time, so the answer's timing tells nothing of the secret.
bool is_secret(std::string_view given, std::string_view secret)
{
    // A length mismatch returns before any comparison, so only the length can show in the timing.
    return given.size() == secret.size() && sodium_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

bool only_value(const std::vector<std::string_view>& values, std::string_view expected)
{
    return values.size() == 1 && values.front() == expected;
}

bool bridge_allowed(const Head& head, const Own& own)
{
    // The secret anywhere in the query is refused, even inside a longer value such as
    // "a<secret>b".
    bool secret_in_query = std::ranges::any_of(
        head.query, [&](std::string_view part) { return part.find(own.secret) != std::string_view::npos; });
    // A repeated Host or key header is refused even when every copy is correct.
    return only_value(head.hosts, own.host) && head.keys.size() == 1 && is_secret(head.keys.front(), own.secret)
        && !secret_in_query && (head.origins.empty() || only_value(head.origins, own.origin));
}

constexpr Verdict refused(unsigned status, std::string_view text)
{
    return Verdict{status, text, Route::Asset};
}

constexpr Verdict admitted_to(Route route)
{
    return Verdict{0, {}, route};
}

} // namespace

Verdict check(const Head& head, const Own& own)
{
    if (head.path.size() > max_line)
        return refused(414, "request line too long\n");
    if (head.longest_field > max_line)
        return refused(431, "header too large\n");
    // Any "/__" prefix makes a bridge path, so an unknown one such as "/__foo" must pass
    // authentication before it gets its 404.
    bool bridge = head.path.starts_with("/__");
    if (bridge && !bridge_allowed(head, own))
        return refused(403, "forbidden\n");
    // Checked after authentication, so an unauthenticated bridge request gets a 403, not a 413.
    if (head.declared_length && *head.declared_length > max_body)
        return body_too_large;
    if (!bridge) {
        if (head.method != "GET" && head.method != "HEAD")
            return refused(405, "method not allowed\n");
        return admitted_to(Route::Asset);
    }
    if (head.path == "/__invoke" && head.method == "POST")
        return admitted_to(Route::Invoke);
    if (head.path == "/__open" && head.method == "POST")
        return admitted_to(Route::Open);
    if (head.path == "/__events" && head.method == "GET")
        return admitted_to(Route::Events);
    return refused(404, "not found\n");
}

} // namespace gate
