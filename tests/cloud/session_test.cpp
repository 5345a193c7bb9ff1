/*
 * Tests the stored session record and the code that reads, refreshes, shows and removes it. The
 * first tests call the parsing and avatar helpers directly. The fixture tests start the fake
 * backend with serve and put a session in the keychain with sign_in_seeded. They then drive
 * cloud::current_auth, cloud::load_session, cloud::sign_out or app commands through call, and
 * check both the answer and what the keychain item holds afterwards. Refreshes are counted from
 * the fake's route log. Failures come from scripting the fake's token route, putting a hanging
 * `security` script first on PATH, or the shared keychain fault cases.
 */
#include "cloud_env.h"
#include "keychain_faults.h"

#include "cloud/session.h"
#include "platform/clocks.h"
#include "platform/keychain.h"

#include <sodium.h>

#include <chrono>
#include <future>
#include <thread>

using namespace cloud_test;

namespace {

// Lowercase hex of the SHA-256 digest, high nibble first, so a byte 0xa7 becomes "a7" and the
// result is 64 characters. It builds the expected avatar address without using the code under
// test.
std::string sha256_hex(const std::string& text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string out;
    for (unsigned char b : digest) {
        static const char* hex = "0123456789abcdef";
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The comparison yields a bool that adds 1 per matching route, so the result is the number of
// refresh-token requests the fake saw.
size_t refreshes(const FakeCloud& fake)
{
    size_t n = 0;
    for (const auto& route : fake.routes())
        n += route == "token:refresh_token";
    return n;
}

} // namespace

// Comparing the exact dump fixes the key order (access_token, refresh_token, expires_at, user) and
// the absence of any whitespace.
TEST(SessionRecord, IsStoredCompactInFieldOrder)
{
    cloud::Session session{"at", "rt", 42, {"u1", "a@b.c", {"https://x/a.png", ""}}};
    EXPECT_EQ(cloud::to_json(session).dump(),
              R"({"access_token":"at","refresh_token":"rt","expires_at":42,"user":{"id":"u1","email":"a@b.c",)"
              R"("user_metadata":{"avatar_url":"https://x/a.png","picture":""}}})");
}

TEST(SessionRecord, ReadsTokenAnswersOfEveryForm)
{
    struct Case {
        const char* text;
        bool ok;
        const char* user_id;
    };
    // Accepted: an object with unknown extra keys, a positional array whose user is an array or an
    // object, and an object holding only access_token and user. Rejected: non-JSON text, a record
    // without user, a key repeated at either level, an array with a fifth element, a number where
    // a string belongs, and a bare string.
    const Case cases[] = {
        {R"({"access_token":"a","token_type":"bearer","refresh_token":"r","expires_at":5,"user":{"id":"u","aud":"x"}})",
         true, "u"},
        {R"(["a","r",5,["u","e@x",["",""]]])", true, "u"},
        {R"(["a","r",5,{"id":"u"}])", true, "u"},
        {R"({"access_token":"a","user":{"id":"u","user_metadata":{"picture":"p"}}})", true, "u"},
        {"not json", false, ""},
        {R"({"access_token":"a","refresh_token":"r"})", false, ""},
        {R"({"access_token":"a","access_token":"b","user":{"id":"u"}})", false, ""},
        {R"({"access_token":"a","user":{"id":"u","id":"v"}})", false, ""},
        {R"(["a","r",5,{"id":"u"},"extra"])", false, ""},
        {R"({"access_token":5,"user":{"id":"u"}})", false, ""},
        {R"("a session")", false, ""},
    };
    for (const auto& c : cases) {
        auto session = cloud::session_from_text(c.text);
        EXPECT_EQ(session.has_value(), c.ok) << c.text;
        // A failure must still carry a non-empty reason.
        if (session)
            EXPECT_EQ(session->user.id, c.user_id) << c.text;
        else
            EXPECT_FALSE(session.error().empty()) << c.text;
    }
}

TEST(Avatar, IsFilledOnlyForAUserWithoutPictureAndWithAnEmail)
{
    // The avatar host comes from the environment, so the expected address can be written out in
    // full.
    ScopedEnv host(config::avatar_host_env, "https://avatars.test");
    const std::string expected = "https://avatars.test/avatar/" + sha256_hex("ada@example.com") + "?d=404&s=160";
    struct Case {
        cloud::User user;
        std::string avatar_url;
    };
    // The second case shows the email is trimmed and lowercased before hashing. A picture
    // suppresses the avatar, an avatar_url already set is kept as it is, and an empty email gets
    // none.
    const Case cases[] = {
        {{"u", "ada@example.com", {}}, expected},
        {{"u", "  Ada@EXAMPLE.com \n", {}}, expected},
        {{"u", "ada@example.com", {"", "https://p/ic.png"}}, ""},
        {{"u", "ada@example.com", {"https://a/v.png", ""}}, "https://a/v.png"},
        {{"u", "", {}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.user.fill_avatar().user_metadata.avatar_url, c.avatar_url) << c.user.email;
}

TEST(Avatar, LowersBeyondAscii)
{
    // Lowercasing covers letters outside ASCII, such as É, Æ, Ø and capital Greek sigma, not only
    // A–Z.
    EXPECT_EQ(cloud::avatar_email(" ÉLODIE@ÆRØ.DK "), "élodie@ærø.dk");
    EXPECT_EQ(cloud::avatar_email("ΣΟΦΙΑ@X"), cloud::avatar_email("σοφια@x"));
}

class Session : public CloudTest { };

TEST_F(Session, RefreshesOnlyWithinSixtySecondsOfExpiry)
{
    // now + 60 refreshes and now + 61 does not, so the sixty-second margin is inclusive. now − 5
    // is already expired and refreshes. An expires_at of 0 leads to no refresh.
    const int64_t now = 1'800'000'000;
    struct Case {
        int64_t expires_at;
        bool refreshed;
    };
    for (auto c : {Case{now + 60, true}, Case{now + 61, false}, Case{now - 5, true}, Case{0, false}}) {
        // Each case calls serve and sign_in_seeded again before its refresh count is read.
        serve();
        // The wall clock is pinned at now, so each expiry is compared against an exact time.
        clocks::ManualClock clock(clocks::ManualClock::Sleeps::Pass, clocks::WallTime(std::chrono::seconds(now)));
        sign_in_seeded(c.expires_at);
        auto auth = cloud::current_auth().value();
        ASSERT_TRUE(auth) << c.expires_at;
        EXPECT_EQ(refreshes(fake()), c.refreshed ? 1u : 0u) << c.expires_at;
        // A changed access token is the sign that a refresh happened. The user id stays the same
        // either way.
        EXPECT_EQ(auth->access_token != seeded_access, c.refreshed) << c.expires_at;
        EXPECT_EQ(auth->user_id, "user-1");
        if (c.refreshed) {
            // The new session is what is stored now, and it is used next time.
            auto stored = cloud::load_session().value();
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->access_token, auth->access_token);
            EXPECT_NE(stored->refresh_token, seeded_refresh);
        }
    }
}

TEST_F(Session, ARefreshAnswerWithoutRefreshTokenKeepsTheStoredOne)
{
    // The scripted refresh answer has no refresh_token. The stored session must keep the seeded
    // one while taking the new access token and expiry.
    serve({{"scripts",
            {{"token:refresh_token",
              {{{"json",
                 {{"access_token", "at-new"}, {"expires_at", 4'000'000'000}, {"user", {{"id", "user-1"}}}}}}}}}}});
    sign_in_seeded(1);
    auto auth = cloud::current_auth().value();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->access_token, "at-new");
    auto stored = cloud::load_session().value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh_token, seeded_refresh);
    EXPECT_EQ(stored->expires_at, 4'000'000'000);
}

TEST_F(Session, TwoCallersAtOnceRefreshOnce)
{
    serve();
    sign_in_seeded(1);
    std::optional<cloud::Auth> first, second;
    // Both threads ask for auth on the same expired session at the same time.
    std::thread a([&] { first = cloud::current_auth().value(); });
    std::thread b([&] { second = cloud::current_auth().value(); });
    a.join();
    b.join();
    // The second finds the first one's fresh session instead of spending the
    // same refresh token again (which would sign the user out).
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->access_token, second->access_token);
    EXPECT_EQ(refreshes(fake()), 1u);
}

TEST_F(Session, AFailedRefreshActsSignedOutAndKeepsTheItem)
{
    // The three answers are a 400 with invalid_grant, a dropped connection, and a body that is not
    // JSON. Each makes current_auth answer an empty value rather than an error and leave the item
    // unchanged. current_user still shows the stored user.
    for (json answer : {json{{"status", 400}, {"json", {{"error", "invalid_grant"}}}}, json{{"drop", true}},
                        json{{"raw", "not json"}}}) {
        serve({{"scripts", {{"token:refresh_token", {answer}}}}});
        sign_in_seeded(1);
        auto before = keychain::get(cloud::session_service, cloud::session_account);
        EXPECT_FALSE(cloud::current_auth().value()) << answer.dump();
        EXPECT_EQ(keychain::get(cloud::session_service, cloud::session_account), before);
        auto user = call(m_app.app(), "current_user");
        ASSERT_TRUE(user);
        EXPECT_EQ((*user)["id"], "user-1");
    }
}

TEST_F(Session, AnItemThatIsNotASessionReadsAsSignedOutAndStays)
{
    serve();
    // An item with a numeric access_token does not parse. It reads as signed out and is left in
    // place, and no request is sent.
    ASSERT_TRUE(keychain::set(cloud::session_service, cloud::session_account, "{\"access_token\":1}"));
    EXPECT_FALSE(cloud::current_auth().value());
    EXPECT_EQ(call(m_app.app(), "current_user"), json(nullptr));
    EXPECT_EQ(keychain::get(cloud::session_service, cloud::session_account), "{\"access_token\":1}");
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(Session, AKeychainToolThatHangsHoldsNoCommandForEverAndIsNoSignOut)
{
    serve();
    sign_in_seeded();
    {
        TempDir tools;
        write_file(tools / "security", "#!/bin/sh\nexec /bin/sleep 600\n", 0755);
        ScopedEnv path("PATH", tools.path().string() + ":" + std::getenv("PATH"));
        ScopedEnv limit(keychain::limit_override_env, "200");
        // Each waits for the session lock the other holds across the tool.
        std::vector<std::future<Result<json>>> calls;
        // Two reads and a sign_out run concurrently. Each must end with the time-limit message
        // under its own prefix, and none may hang or read as signed out.
        for (const char* command : {"current_user", "current_user", "sign_out"})
            calls.push_back(std::async(std::launch::async, [this, command] { return call(m_app.app(), command); }));
        const std::string prefixes[] = {
            "Couldn't read your session from the Keychain: ", "Couldn't read your session from the Keychain: ",
            "The Keychain didn't remove your session: "};
        for (size_t i = 0; i < calls.size(); ++i) {
            // Only a guard against hanging the suite.
            ASSERT_EQ(calls[i].wait_for(std::chrono::minutes(2)), std::future_status::ready);
            auto got = calls[i].get();
            ASSERT_FALSE(got) << got->dump();
            EXPECT_EQ(got.error(), prefixes[i] + "`security` ran past its time limit and was stopped");
        }
    }
    // The session is still there, as it was.
    auto user = call(m_app.app(), "current_user");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ((*user)["id"], "user-1");
}

// The keychain refuses or never ends the removal: sign_out says so, and the
// session still reads back as it was.
TEST_F(Session, ASignOutTheKeychainDidNotDoIsAFailureAndTheSessionStays)
{
    serve();
    sign_in_seeded();
    const auto before = keychain::get(cloud::session_service, cloud::session_account);
    ASSERT_TRUE(before);
    // Each fault case supplies an environment variable and the detail text it produces.
    // with_keychain_fault applies it to delete-generic-password for the one sign_out call only.
    for (const auto& c : testing_support::keychain_faults) {
        SCOPED_TRACE(c.variable);
        auto out = with_keychain_fault(c, "delete-generic-password", [&] { return call(m_app.app(), "sign_out"); });
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "The Keychain didn't remove your session: " + c.detail);
        auto user = call(m_app.app(), "current_user");
        ASSERT_TRUE(user) << user.error();
        EXPECT_EQ((*user)["id"], "user-1");
        EXPECT_EQ(keychain::get(cloud::session_service, cloud::session_account), before);
    }
    // With no fault left, a plain sign_out succeeds and the user is gone, which shows the failed
    // attempts left nothing half done.
    EXPECT_EQ(call(m_app.app(), "sign_out"), json(nullptr));
    EXPECT_EQ(call(m_app.app(), "current_user"), json(nullptr));
}

// The backend refreshed the session but the keychain refused to keep it: a
// failure, not "signed out", and the stored item is as it was.
TEST_F(Session, ARefreshTheKeychainWouldNotStoreIsAFailure)
{
    serve();
    sign_in_seeded(1);
    const auto before = keychain::get(cloud::session_service, cloud::session_account);
    // Refusing add-generic-password makes saving the refreshed session fail. current_auth then
    // reports an error rather than an empty value.
    ScopedEnv fault("TALLOX_SECURITY_REFUSE", "add-generic-password");
    auto auth = cloud::current_auth();
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error(), "Couldn't save the session to the Keychain.");
    EXPECT_EQ(keychain::get(cloud::session_service, cloud::session_account), before);
}

// A keychain whose items file is damaged: every command that asks for the
// session answers that, never "Sign in…", and nothing reaches the backend.
TEST_F(Session, AKeychainThatCannotBeReadIsAnsweredWhereSignInWouldBeAsked)
{
    serve();
    sign_in_seeded();
    auto project = call(m_app.app(), "create_project", {{"name", "Notes"}});
    ASSERT_TRUE(project) << project.error();
    const std::string id = (*project)["id"];
    // Writing "[" makes the items file invalid JSON. The expected message names its full path.
    const auto items = m_dir / "keychain" / "generic-passwords.json";
    write_file(items, "[");
    const std::string expected =
        "Couldn't read your session from the Keychain: security: the keychain file " + items.string() + " is damaged";
    const std::vector<std::pair<std::string, json>> commands = {
        {"current_user", json::object()},
        {"sync", json::object()},
        {"delete_cloud_project", {{"projectId", id}}},
        {"push_code", {{"projectId", id}}},
        {"forum_list", json::object()},
        {"forum_comments", {{"postId", "p-1"}}},
        {"forum_create", {{"kind", "bug"}, {"title", "t"}, {"body", "b"}}},
        {"forum_comment", {{"postId", "p-1"}, {"body", "b"}}},
        {"forum_vote", {{"postId", "p-1"}}},
        {"forum_delete", {{"id", "p-1"}}},
        {"forum_delete_comment", {{"id", "c-1"}}},
        {"submit_feedback", {{"input", {{"category", "bug"}, {"message", "m"}}}}},
        {"check_admin", json::object()},
        {"admin_metrics", json::object()},
        {"list_admin_feedback", json::object()},
    };
    // Every command that needs the session fails with that same message. The final checks show
    // none reached the backend and the file was not rewritten.
    for (const auto& [command, args] : commands) {
        auto answer = call(m_app.app(), command, args);
        ASSERT_FALSE(answer) << command << ": " << answer->dump();
        EXPECT_EQ(answer.error(), expected) << command;
    }
    EXPECT_TRUE(fake().requests().empty());
    EXPECT_EQ(read_file(items), "[");
}

TEST_F(Session, CurrentUserShowsTheStoredUserWithItsAvatarAndStoresNothing)
{
    serve();
    // The session is expired and the email is mixed case.
    sign_in_seeded(1, "Ada@Example.com");
    auto user = call(m_app.app(), "current_user");
    ASSERT_TRUE(user);
    // The avatar hash is taken over the lowercased email, while the shown email keeps its case.
    EXPECT_EQ(user->dump(),
              json({{"id", "user-1"},
                    {"email", "Ada@Example.com"},
                    {"user_metadata",
                     {{"avatar_url", "https://avatars.test/avatar/" + sha256_hex("ada@example.com") + "?d=404&s=160"},
                      {"picture", ""}}}})
                  .dump());
    // An expired session still shows its user, and nothing is refreshed.
    EXPECT_TRUE(fake().requests().empty());
    // The avatar is filled only in the answer. The stored user still has an empty avatar_url.
    EXPECT_EQ(cloud::load_session().value()->user.user_metadata.avatar_url, "");
}

TEST_F(Session, SignOutForgetsTheSessionEvenWhenSignedOut)
{
    serve();
    // A sign_out with nothing stored answers null, not an error.
    EXPECT_EQ(call(m_app.app(), "sign_out"), json(nullptr));
    sign_in_seeded();
    EXPECT_EQ(call(m_app.app(), "sign_out"), json(nullptr));
    EXPECT_EQ(call(m_app.app(), "current_user"), json(nullptr));
    EXPECT_FALSE(cloud::current_auth().value());
}

TEST_F(Session, SignOutNeverWaitsForARefreshOnTheNetwork)
{
    // The "drip" script makes the fake send its refresh answer a little at a time.
    serve({{"scripts", {{"token:refresh_token", {{{"drip", true}}}}}}});
    sign_in_seeded(1);
    std::optional<cloud::Auth> refreshed;
    std::thread refreshing([&] { refreshed = cloud::current_auth().value_or(std::nullopt); });
    // The refresh is on the wire, one byte now and then.
    while (refreshes(fake()) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto signing_out = std::async(std::launch::async, [] { return cloud::sign_out(); });
    // Far beyond what a sign-out takes; the dripping refresh holds on far
    // longer still.
    EXPECT_EQ(signing_out.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(cloud::load_session().value());
    // The refresh ends with the server; what it got is not stored over the
    // sign-out.
    m_fake.reset();
    refreshing.join();
    EXPECT_FALSE(refreshed);
    EXPECT_FALSE(cloud::load_session().value());
}
