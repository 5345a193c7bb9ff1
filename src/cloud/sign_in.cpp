#include "cloud/sign_in.h"

#include "cloud/cloud_texts.h"
#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/fs.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/utf8.h"

#include <sodium.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace cloud {

namespace {

using namespace std::chrono_literals;

constexpr auto wait_limit = 300s;
constexpr size_t request_limit = 4096;

Result<std::string> new_verifier()
{
    auto bytes = fs::system_random(32);
    if (!bytes)
        return fail("couldn't read /dev/urandom");
    return base64::encode_url_safe(*bytes);
}

// Serves the callback until a request carries a code, answering every other
// one with the waiting page.
Result<std::string> wait_for_code(loopback::LineListener& listener, const SignInOptions& options)
{
    std::string code;
    auto ended = listener.serve(
        [&](std::string_view request) {
            auto found = code_from_request(utf8::lossy(request));
            if (!found)
                return loopback::Reply{response_page(texts::waiting_page), loopback::Reply::Then::GoOn};
            code = std::move(*found);
            return loopback::Reply{response_page(texts::signed_in_page), loopback::Reply::Then::Finish};
        },
        clocks::now() + wait_limit, {.line_bytes = request_limit, .read_limit = options.read_limit});
    if (ended != loopback::LineListener::Ended::Finished)
        return fail(std::string(texts::timed_out));
    return code;
}

// A sign-in that waits on the port. A second sign-in meanwhile joins it
// (the port is its own, not busy): it opens the browser on the same
// address again and answers what the waiting one ends with.
struct Pending {
    Request authorize; // set before it is shared, then only read
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<Result<User>> outcome; // guarded by mutex
};

std::mutex pending_mutex;
std::shared_ptr<Pending> pending; // guarded by pending_mutex

struct Claim {
    std::optional<loopback::LineListener> listener; // none when joined
    std::shared_ptr<Pending> pending;
};

// The port for a new sign-in, or the sign-in that holds it already.
Result<Claim> claim_port(const Request& authorize)
{
    std::lock_guard lock(pending_mutex);
    if (pending)
        return Claim{std::nullopt, pending};
    auto listener = loopback::LineListener::open(callback_port);
    if (!listener)
        return fail(std::string(texts::port_busy));
    pending = std::make_shared<Pending>();
    pending->authorize = authorize;
    return Claim{std::move(*listener), pending};
}

// Ends the claimed sign-in: the port is free again before anyone can claim
// it, and every joined sign-in answers the same outcome.
Result<User> settle(Claim& claim, Result<User> outcome)
{
    claim.listener.reset();
    {
        std::lock_guard lock(pending_mutex);
        pending.reset();
    }
    std::lock_guard lock(claim.pending->mutex);
    claim.pending->outcome = outcome;
    claim.pending->settled.notify_all();
    return outcome;
}

// Bounded by the waiting sign-in's own limits, which Stop ends too.
Result<User> outcome_of(Pending& waiting)
{
    std::unique_lock lock(waiting.mutex);
    waiting.settled.wait(lock, [&] { return waiting.outcome.has_value(); });
    return *waiting.outcome;
}

Result<Session> exchange_code(const std::string& code, const std::string& verifier)
{
    Request request;
    request.method = http::Method::Post;
    request.path = "/auth/v1/token";
    request.query = {{"grant_type", "pkce"}};
    request.content_type = "application/json";
    request.body = json{{"auth_code", code}, {"code_verifier", verifier}}.dump();
    auto body = send(request);
    if (!body) {
        if (body.error().status == 0)
            return fail(body.error().text);
        return fail(std::string(texts::sign_in_failed) + body.error().text);
    }
    return session_from_text(*body);
}

Result<User> finish_sign_in(loopback::LineListener& listener, const std::string& verifier, const SignInOptions& options)
{
    auto code = TRY(wait_for_code(listener, options));
    auto session = TRY(exchange_code(code, verifier));
    TRY(store_session(session));
    return session.user;
}

} // namespace

std::optional<std::string> code_from_request(std::string_view request)
{
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto question = line.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = line.substr(question + 1);
    query = query.substr(0, query.find('?'));
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos || piece.substr(0, eq) != "code")
            continue;
        std::string_view code = piece.substr(eq + 1);
        constexpr std::string_view protocol = " HTTP/1.1";
        while (code.ends_with(protocol))
            code.remove_suffix(protocol.size());
        // An empty code cannot be exchanged: keep waiting for a real one.
        if (code.empty())
            return std::nullopt;
        return std::string(code);
    }
    return std::nullopt;
}

std::string response_page(std::string_view text)
{
    std::string body = "<html><body style='font-family:-apple-system;text-align:center;padding-top:64px;color:#0c0c0c'>"
                       "<h2>"
        + std::string(text) + "</h2></body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

std::string code_challenge(std::string_view verifier)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64::encode_url_safe(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<User> do_sign_in(const std::string& provider, const SignInOptions& options)
{
    auto verifier = TRY(new_verifier());
    Request authorize;
    authorize.path = "/auth/v1/authorize";
    // The callback is ours and fixed; the provider name is an outside value.
    authorize.query = {{"provider", provider},
                       {"redirect_to", "http://127.0.0.1:8765/auth/callback"},
                       {"code_challenge", code_challenge(verifier)},
                       {"code_challenge_method", "s256"}};
    auto claim = TRY(claim_port(authorize));
    const bool joined = !claim.listener;
    if (joined)
        authorize = claim.pending->authorize;
    process::Options handed_over;
    handed_over.time_limit = process::hand_over_time_limit;
    auto opened = process::run({"open", address(authorize)}, handed_over);
    // A browser that did not open again leaves the waiting sign-in as it is.
    if (joined)
        return outcome_of(*claim.pending);
    if (!opened)
        return settle(claim, fail(std::string(texts::open_failed) + opened.error().reason));
    return settle(claim, finish_sign_in(*claim.listener, verifier, options));
}

} // namespace cloud
