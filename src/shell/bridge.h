#pragma once

#include "core/app.h"
#include "core/router.h"
#include "platform/answer_budget.h"
#include "platform/json.h"
#include "platform/result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What both shells' bridges share: the request they accept and the envelope
// they answer with.
namespace bridge {

struct Request {
    std::string cmd;
    json args;
};

// Parses a request body's text through the one JSON reader (nesting past
// json_io::max_depth refused); the failure names what is wrong with the text.
Result<json> parse_json(std::string_view text);

// `{"cmd": NAME, "args": {…}}`; a missing `args` means no arguments. The
// arguments are moved out of `body`, not copied.
Result<Request> parse_request(json body);

// `{"ok":true,"value":…}` or `{"ok":false,"error":"…"}`, the value's text
// written once, in place; invalid UTF-8 becomes U+FFFD.
std::string envelope(const Result<json>& result);

// The same text as it goes out: written save for the value's long strings
// that need no escape, which stay in the value and are sent from there, so
// an answer of a hundred megabytes is not copied into a second text. Made
// on the thread that answered, it takes the share of the answers' budget
// the command kept for its answer, and holds it as long as it lives: a shell
// keeps the envelope (or its share) until the answer has been sent.
class Envelope {
public:
    // Strings this long or longer are sent from the value.
    static constexpr size_t spliced_from = 64 * 1024;

    Envelope() = default;
    explicit Envelope(Result<json> result);
    // An envelope written whole, or any other answer's text.
    explicit Envelope(std::string text)
        : m_text(std::move(text))
    {
    }
    // A copy's parts would point into the original's value.
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;
    Envelope(Envelope&&) = default;
    Envelope& operator=(Envelope&&) = default;

    // The text's parts in order; they live as long as the envelope, which
    // may move meanwhile.
    std::vector<std::string_view> pieces() const;
    size_t size() const;
    // The whole text in one piece, for a reader that takes no parts.
    std::string text() &&;
    // The share its answer holds, for a shell that sends the text on its own.
    answer_budget::Share take_share() { return std::move(m_share); }

private:
    answer_budget::Share m_share;
    std::string m_text;
    json m_value; // owns the spliced strings; a move leaves them in place
    std::vector<json_io::Splice> m_spliced;
};

// How a call came to its answer: the command (or the router, for a name no
// table knows) answered; the request itself could not be read; or the lane
// took no more work, as the application closes.
enum class Outcome { Answered, Unreadable, Closing };

// Receives a call's envelope exactly once, on whichever thread answered:
// the caller's, the lane's or a command's own. A call whose lane drops its
// job unrun (the lane stopping) never answers.
using Reply = std::function<void(Outcome, Envelope envelope)>;

// Where the commands that run on the lane (router::on_lane) run, one at a
// time in arrival order: queues `job`, or runs it at once when the caller is
// on that lane already. False, with the job dropped unrun, once it takes no
// more work.
using Lane = std::function<bool(std::function<void()> job)>;

// The one way a shell hands the page's request to a command: reads the
// request from `body` (as parse_json gave it), finds its command and runs
// it where its router::Runs says (the lane's on `lane`, the rest started
// from here), and answers the envelope through `reply`.
void call(const router::Router& router, app::App& app, Result<json> body, const Lane& lane, Reply reply);

// The one way a shell opens a link for the page: reads `{"url": ADDRESS}`
// from `text` and hands the address to the link opener (which refuses all
// but http, https, mailto and tel); answers the envelope. Runs the `open`
// program, so never on a thread that serves the page.
std::string open(std::string_view text);

} // namespace bridge
