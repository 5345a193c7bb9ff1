#pragma once

// The signed-in session: one keychain item (service `tallox-session`,
// account `tallox`) holding the compact JSON of a Session. Loading and
// storing happen under one process-wide lock, held for the keychain work
// alone. A refresh runs once at a time (the backend spends a refresh token
// once): its web request holds no lock that sign-out or quick readers take,
// and commands that need the same refresh wait for its outcome. Nothing is
// cached: every call reads the keychain again.

#include "cloud/request.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cloud {

struct UserMeta {
    std::string avatar_url;
    std::string picture;
};

struct User {
    std::string id;
    std::string email;
    UserMeta user_metadata;

    // The same user with `avatar_url` pointing at the avatar service when it
    // had no picture and has an e-mail. Only answered to the page.
    User fill_avatar() const;
};

// The stored session; the token endpoint answers the same four fields.
struct Session {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_at = 0; // Unix seconds; 0: never refreshed
    User user;
};
using TokenResponse = Session;

json to_json(const UserMeta& meta);
json to_json(const User& user);
json to_json(const Session& session);

// Reads a Session (or a token answer) from an object or from an array of its
// fields in order; unknown keys are ignored, a key given twice is refused.
// The error is the reader's text.
Result<Session> session_from_text(std::string_view text);

inline constexpr const char* session_service = "tallox-session";
inline constexpr const char* session_account = "tallox";

// The stored session; none when there is no item or it is not a session.
// A keychain that cannot be read is a failure naming it, never "signed out".
Result<std::optional<Session>> load_session();
// Replaces the stored session.
Result<void> store_session(const Session& session);
// Removes the stored session. A removal the keychain refused is a failure
// saying the session stayed.
Result<void> sign_out();

// The stored session's credentials, refreshed first when it expires within
// 60 seconds; none when signed out or when a needed refresh fails. A
// keychain that cannot be read, or that refuses a refreshed session, is a
// failure: callers answer it where they would ask to sign in.
Result<std::optional<Auth>> current_auth();
// After the backend refused `refused`'s token (a 401 in the middle of a long
// sync, say): the credentials of the same user with a fresh token, refreshed
// here unless another command did meanwhile; none when that cannot be had.
std::optional<Auth> renew_auth(const Auth& refused);
// Sends the request `make` builds as `auth`; on a 401 renews the token once
// (renew_auth), updates `auth` and sends a newly built request again.
Answer send_renewing(Auth& auth, const std::function<Request()>& make);
// The stored user with the avatar filled; none when signed out; never
// refreshes. A keychain that cannot be read is a failure.
Result<std::optional<User>> current_user();

// The e-mail as the avatar service keys it: trimmed, lower-cased (Unicode).
std::string avatar_email(std::string_view email);

} // namespace cloud
