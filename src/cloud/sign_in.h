#pragma once

// Browser sign-in: a loopback listener on 127.0.0.1:8765 waits for the
// browser to come back from the backend's authorisation page with a code,
// which is exchanged (with a PKCE verifier) for a session.

#include "cloud/session.h"
#include "platform/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr int callback_port = 8765;

struct SignInOptions {
    // How long one accepted connection may take to send its request line.
    std::chrono::milliseconds read_limit{10000};
};

// Signs in with the provider and stores the session; the user as the
// backend gave it. Occupies the calling thread for up to 300 s of waiting
// (on clocks::, so a test can pass it in virtual time). Called while another
// sign-in waits, it opens the browser on that one's address again and
// answers what that one ends with.
Result<User> do_sign_in(const std::string& provider, const SignInOptions& options = {});

// The code a callback request carries, still percent-encoded; none when its
// first line has none.
std::optional<std::string> code_from_request(std::string_view request);

// The whole HTTP response showing `text` in the browser.
std::string response_page(std::string_view text);

// The verifier's challenge: URL-safe base64 (no padding) of its SHA-256.
std::string code_challenge(std::string_view verifier);

} // namespace cloud
