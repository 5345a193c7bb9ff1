#include "cloud/session.h"

#include "cloud/cloud_texts.h"
#include "platform/clocks.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace cloud {

namespace {

// Guards the keychain item across one load or store, never across a web
// request: sign-in's store, sign-out and quick readers take it.
std::mutex g_session_mutex;

// One refresh at a time, since the backend spends a refresh token once: the
// first command that needs one sends it with no lock held, the others wait
// for its outcome, each with a bound. sign_out never waits here.
std::mutex g_refresh_mutex;
std::condition_variable g_refresh_done;
bool g_refreshing = false; // guarded by g_refresh_mutex

// Longer than a refresh request may take, so a waiter gives up only on a
// refresh that is stuck.
constexpr auto refresh_wait = std::chrono::minutes(3);

// ---- reading records ---------------------------------------------------------

Result<UserMeta> meta_from(const json& value)
{
    json_io::Fields<"avatar_url", "picture"> fields(value, "struct UserMeta");
    TRY(fields.check_shape());
    UserMeta meta;
    meta.avatar_url = TRY(fields.text_or_empty("avatar_url"));
    meta.picture = TRY(fields.text_or_empty("picture"));
    return meta;
}

Result<User> user_from(const json& value)
{
    json_io::Fields<"id", "email", "user_metadata"> fields(value, "struct User");
    TRY(fields.check_shape());
    User user;
    user.id = TRY(fields.text("id"));
    user.email = TRY(fields.text_or_empty("email"));
    const json* meta = fields.get("user_metadata");
    if (meta && !meta->is_null()) {
        auto read = TRY(meta_from(*meta));
        user.user_metadata = std::move(read);
    }
    return user;
}

Result<Session> session_from(const json& value)
{
    json_io::Fields<"access_token", "refresh_token", "expires_at", "user"> fields(value, "struct Session");
    TRY(fields.check_shape());
    Session session;
    session.access_token = TRY(fields.text("access_token"));
    session.refresh_token = TRY(fields.text_or_empty("refresh_token"));
    const json* expires = fields.get("expires_at");
    if (expires && !expires->is_null())
        session.expires_at = TRY(fields.i64("expires_at"));
    const json* user = fields.get("user");
    if (!user)
        return fail(fields.missing("user"));
    session.user = TRY(user_from(*user));
    return session;
}

// The objects that are our records: the session, its user and the user's
// metadata, in either form.
bool record_object(const std::vector<std::string>& path)
{
    if (path.size() > 2)
        return false;
    for (const auto& step : path)
        if (!step.empty() && step != "user" && step != "user_metadata")
            return false;
    return true;
}

// ---- the keychain item -------------------------------------------------------

// None when there is no item, or when its value is not a session (it stays
// until the next sign-in or sign-out); a keychain that cannot be read fails.
Result<std::optional<Session>> load_unlocked()
{
    auto text = keychain::read(session_service, session_account);
    if (!text)
        return fail(std::string(texts::session_not_read) + text.error().message);
    if (!*text)
        return std::optional<Session>();
    auto session = session_from_text(**text);
    if (!session)
        return std::optional<Session>();
    return std::optional<Session>(std::move(*session));
}

Result<void> store_unlocked(const Session& session)
{
    auto text = to_json(session).dump();
    auto stored = keychain::set(session_service, session_account, text);
    if (!stored && stored.error().kind == keychain::Error::Kind::NotStarted)
        return fail(std::move(stored.error().message));
    if (!stored)
        return fail(std::string(texts::keychain_refused));
    return {};
}

int64_t unix_now()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clocks::wall_now().time_since_epoch()).count();
    return seconds < 0 ? 0 : seconds;
}

std::optional<Session> refreshed(const Session& stored)
{
    Request request;
    request.method = http::Method::Post;
    request.path = "/auth/v1/token";
    request.query = {{"grant_type", "refresh_token"}};
    request.content_type = "application/json";
    request.body = json{{"refresh_token", stored.refresh_token}}.dump();
    auto answer = send(request);
    if (!answer)
        return std::nullopt;
    auto fresh = session_from_text(*answer);
    if (!fresh)
        return std::nullopt;
    if (fresh->refresh_token.empty())
        fresh->refresh_token = stored.refresh_token;
    return std::move(*fresh);
}

} // namespace

// ---- records -------------------------------------------------------------------

json to_json(const UserMeta& meta)
{
    return json{{"avatar_url", meta.avatar_url}, {"picture", meta.picture}};
}

json to_json(const User& user)
{
    return json{{"id", user.id}, {"email", user.email}, {"user_metadata", to_json(user.user_metadata)}};
}

json to_json(const Session& session)
{
    return json{{"access_token", session.access_token},
                {"refresh_token", session.refresh_token},
                {"expires_at", session.expires_at},
                {"user", to_json(session.user)}};
}

Result<Session> session_from_text(std::string_view text)
{
    auto value = json_io::parse(text, record_object);
    if (!value)
        return fail(value.error().kind == json_io::Error::Kind::DuplicateKey ? "duplicate field in session"
                                                                             : value.error().message);
    return session_from(*value);
}

std::string avatar_email(std::string_view email)
{
    return text_util::lower_unicode(text_util::trim(email));
}

User User::fill_avatar() const
{
    User out = *this;
    if (!user_metadata.avatar_url.empty() || !user_metadata.picture.empty() || email.empty())
        return out;
    std::string key = avatar_email(email);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::string hash = text_util::hex_lower({reinterpret_cast<const char*>(digest), sizeof digest});
    out.user_metadata.avatar_url = avatar_host() + "/avatar/" + hash + "?d=404&s=160";
    return out;
}

// ---- the stored session ------------------------------------------------------

Result<std::optional<Session>> load_session()
{
    std::lock_guard lock(g_session_mutex);
    return load_unlocked();
}

Result<void> store_session(const Session& session)
{
    std::lock_guard lock(g_session_mutex);
    return store_unlocked(session);
}

Result<void> sign_out()
{
    std::lock_guard lock(g_session_mutex);
    auto removed = keychain::remove(session_service, session_account);
    if (!removed)
        return fail(std::string(texts::session_kept) + removed.error().message);
    return {};
}

namespace {

Auth auth_of(const Session& session)
{
    return Auth{session.access_token, session.user.id, session.user.email};
}

bool near_expiry(const Session& session)
{
    return session.expires_at != 0 && unix_now() + 60 >= session.expires_at;
}

// The stored session once it no longer carries `stale_token` as its access
// token: refreshed here, or by a refresh in flight whose outcome is awaited.
// None when signed out, or when the refresh fails or is stuck; a keychain
// that cannot be read, or refuses the refreshed session, fails.
Result<std::optional<Session>> renewed(const std::string& stale_token)
{
    std::unique_lock wait(g_refresh_mutex);
    if (g_refreshing) {
        // Another command is refreshing: its outcome is ours too.
        if (!g_refresh_done.wait_for(wait, refresh_wait, [] { return !g_refreshing; }))
            return std::optional<Session>();
        wait.unlock();
        std::lock_guard lock(g_session_mutex);
        auto session = TRY(load_unlocked());
        if (!session || session->access_token == stale_token)
            return std::optional<Session>();
        return session;
    }
    std::optional<Session> stored;
    {
        std::lock_guard lock(g_session_mutex);
        stored = TRY(load_unlocked());
    }
    if (!stored)
        return std::optional<Session>();
    if (stored->access_token != stale_token)
        return stored; // refreshed meanwhile
    g_refreshing = true;
    wait.unlock();

    // The web request runs with no lock held.
    auto fresh = refreshed(*stored);
    Result<std::optional<Session>> outcome = std::optional<Session>();
    if (fresh) {
        std::lock_guard lock(g_session_mutex);
        // Stored only over the session it refreshed: a sign-out or a new
        // sign-in meanwhile wins.
        auto now = load_unlocked();
        if (!now)
            outcome = fail(std::move(now.error()));
        else if (*now && (*now)->refresh_token == stored->refresh_token) {
            if (auto saved = store_unlocked(*fresh); !saved)
                outcome = fail(std::move(saved.error()));
            else
                outcome = std::move(fresh);
        }
    }

    wait.lock();
    g_refreshing = false;
    wait.unlock();
    g_refresh_done.notify_all();
    return outcome;
}

} // namespace

Result<std::optional<Auth>> current_auth()
{
    std::optional<Session> session;
    {
        std::lock_guard lock(g_session_mutex);
        session = TRY(load_unlocked());
    }
    if (!session)
        return std::optional<Auth>();
    if (!near_expiry(*session))
        return auth_of(*session);
    auto fresh = TRY(renewed(session->access_token));
    if (!fresh)
        return std::optional<Auth>();
    return auth_of(*fresh);
}

std::optional<Auth> renew_auth(const Auth& refused)
{
    // Whatever keeps a renewal from being had, the refused answer stands.
    auto fresh = renewed(refused.access_token).value_or(std::nullopt);
    if (!fresh || fresh->user.id != refused.user_id)
        return std::nullopt;
    return auth_of(*fresh);
}

Answer send_renewing(Auth& auth, const std::function<Request()>& make)
{
    auto answer = send(make(), &auth);
    if (answer || answer.error().status != 401)
        return answer;
    auto fresh = renew_auth(auth);
    if (!fresh)
        return answer;
    auth = std::move(*fresh);
    return send(make(), &auth);
}

Result<std::optional<User>> current_user()
{
    // A plain read: no refresh, so no lock is needed to keep the item whole.
    auto session = TRY(load_unlocked());
    if (!session)
        return std::optional<User>();
    return session->user.fill_avatar();
}

} // namespace cloud
