// Sign-in: the browser's authorize step with PKCE, and the token endpoint
// that trades a code or a refresh token for tokens that rotate.

#include "world.h"

#include <sodium.h>

#include <ctime>
#include <set>

namespace fake_cloud {

namespace {

// Computes the S256 challenge: the SHA-256 of the verifier, base64url-encoded without padding. The
// 32-byte digest gives 43 characters, the length the authorize route demands.
std::string challenge_of(const std::string& verifier)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

json user_record(World& world, const std::string& id)
{
    // An id with no stored email or metadata gets an empty email and empty metadata.
    json user{{"id", id}, {"aud", "authenticated"}, {"role", "authenticated"}};
    const json& known = world.users[id];
    user["email"] = known.value("email", "");
    user["user_metadata"] = known.value("user_metadata", json::object());
    user["app_metadata"] = {{"provider", "apple"}};
    return user;
}

json issue_tokens(World& world, const std::string& user)
{
    // Bumping the counter first makes each token text unique and shows the order of issue.
    ++world.issued;
    std::string access = "at-" + std::to_string(world.issued) + "-" + random_text(16);
    std::string refresh = "rt-" + std::to_string(world.issued) + "-" + random_text(8);
    world.access[access] = user;
    world.refresh[refresh] = user;
    int64_t expires_in = world.config.value("expires_in", 3600);
    // expires_at is the current time plus expires_in, which is 3600 seconds unless config sets it.
    return {{"access_token", access},   {"token_type", "bearer"},
            {"expires_in", expires_in}, {"expires_at", static_cast<int64_t>(std::time(nullptr)) + expires_in},
            {"refresh_token", refresh}, {"user", user_record(world, user)}};
}

} // namespace

void add_auth_routes(httplib::Server& server, World& world)
{
    // Checks the authorize request and redirects to the local listener with a one-time code tied
    // to the challenge and the user.
    server.Get("/auth/v1/authorize", [&world](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(world.mutex);
        auto caller = caller_of(world, req);
        // The request is logged without a user, whatever it carries.
        caller.user.clear();
        log_request(world, req, "authorize", caller);
        // A scripted "redirect_query" still goes through the checks below.
        auto scripted_answer = world.scripts.next("authorize");
        // A scripted answer without redirect_query replaces the route; one with it only replaces
        // the query of the final redirect.
        if (scripted_answer && !scripted_answer->contains("redirect_query"))
            return scripted::send(res, *scripted_answer);
        static const std::set<std::string> known{"provider", "redirect_to", "code_challenge", "code_challenge_method"};
        auto params = strict_query(req, [](const std::string& key) { return known.contains(key); });
        // strict_query decides which keys pass; the count then requires all four.
        if (!params || params->size() != known.size())
            return error(res, 400, "bad authorize query");
        // The method must be lowercase s256 and the challenge 43 characters, the length
        // challenge_of produces.
        if ((*params)["code_challenge_method"] != "s256" || (*params)["code_challenge"].size() != 43)
            return error(res, 400, "bad code challenge");
        std::string target = (*params)["redirect_to"];
        // Only a redirect to a loopback port is allowed.
        if (!target.starts_with("http://127.0.0.1:"))
            return error(res, 400, "redirect not allowed");
        if (scripted_answer)
            return res.set_redirect(target + "?" + (*scripted_answer)["redirect_query"].get<std::string>());
        // The user is sign_in_user from config if set, else the first id in users.
        std::string sign_in_user = world.config.value("sign_in_user", world.users.begin()->first);
        std::string code = "code" + random_text(12);
        // The code keeps the challenge and user so the token route can check the verifier.
        world.codes[code] = {(*params)["code_challenge"], sign_in_user};
        res.set_redirect(target + "?code=" + code);
    });

    server.Post("/auth/v1/token", [&world](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(world.mutex);
        auto caller = caller_of(world, req);
        caller.user.clear();
        auto params = strict_query(req, [](const std::string& key) { return key == "grant_type"; });
        std::string grant = params && params->contains("grant_type") ? (*params)["grant_type"] : "";
        // Logged as token:<grant> before any check, so refused requests are recorded too.
        std::string route = "token:" + grant;
        log_request(world, req, route, caller);
        if (!params || (grant != "pkce" && grant != "refresh_token"))
            return error(res, 400, "bad token query");
        // The key must be judged ok before any scripted answer is used.
        if (caller.apikey != "ok")
            return error(res, 401, "No API key found in request");
        // Scripted answers come after the query and key checks, so they cannot mask those
        // failures.
        if (answer_scripted(world, route, res))
            return;
        // Parsed without exceptions; invalid text gives a discarded value, which is not an object.
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object())
            return error(res, 400, "bad body");
        if (grant == "pkce") {
            // A missing or unknown code answers 404 flow_state_not_found.
            auto it = world.codes.find(body.value("auth_code", ""));
            if (it == world.codes.end())
                return answer_json(res, 404, {{"error", "flow_state_not_found"}, {"msg", "invalid flow state"}});
            if (challenge_of(body.value("code_verifier", "")) != it->second.challenge)
                return answer_json(res, 400,
                                   {{"error", "bad_code_verifier"},
                                    {"msg", "code challenge does not match previously saved code verifier"}});
            std::string signed_in = it->second.user;
            // The code is spent once tokens are issued; a wrong verifier leaves it usable.
            world.codes.erase(it);
            return answer_json(res, 200, issue_tokens(world, signed_in));
        }
        // Refresh tokens rotate: presenting one again after its use finds nothing and gets
        // invalid_grant.
        auto it = world.refresh.find(body.value("refresh_token", ""));
        if (it == world.refresh.end())
            return answer_json(res, 400, {{"error", "invalid_grant"}, {"msg", "Invalid Refresh Token: Already Used"}});
        std::string owner = it->second;
        world.refresh.erase(it); // spent
        answer_json(res, 200, issue_tokens(world, owner));
    });
}

} // namespace fake_cloud
