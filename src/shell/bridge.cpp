/*
 * Handles the page's requests the same way for both shells. parse_json and parse_request turn the
 * text into a command name and arguments. call finds the command and runs it at once or on the
 * lane, wrapping each answer in an Envelope that may leave long strings in the value. envelope
 * writes a whole answer as one string, and open serves link requests outside the router.
 */
#include "shell/bridge.h"

#include "core/core_texts.h"
#include "platform/kept_memory.h"
#include "shell/link_opener.h"

#include <memory>
#include <string>
#include <utility>

namespace bridge {

Result<json> parse_json(std::string_view text)
{
    auto value = json_io::parse(text);
    if (!value)
        return fail("invalid request: " + value.error());
    return value;
}

Result<Request> parse_request(json body)
{
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
        return fail("invalid request: expected {\"cmd\": NAME, \"args\": {…}}");
    auto args = body.find("args");
    // An args value that is present is moved on as it is, whatever its JSON type.
    return Request{body["cmd"].get<std::string>(), args != body.end() ? std::move(*args) : json::object()};
}

std::string envelope(const Result<json>& result)
{
    // What the answer was made of stays kept for the next one a while.
    kept_memory::note_use();
    // Written around the value's own text: the value is neither copied into
    // a second document nor written twice. "ok" first, as readers of the raw
    // text expect.
    std::string out;
    if (result) {
        constexpr std::string_view head = R"({"ok":true,"value":)";
        out.reserve(head.size() + json_io::text_size(*result) + 1);
        out += head;
        json_io::append(out, *result);
    } else {
        out += R"({"ok":false,"error":)";
        json_io::append_string(out, result.error());
    }
    out += '}';
    return out;
}

Envelope::Envelope(Result<json> result)
    : m_share(answer_budget::take_kept())
{
    // A failure's text is short, so it is written whole by envelope with nothing spliced.
    if (!result) {
        m_text = envelope(result);
        return;
    }
    kept_memory::note_use();
    m_value = std::move(*result);
    constexpr std::string_view head = R"({"ok":true,"value":)";
    m_text.reserve(head.size() + json_io::text_size(m_value, spliced_from) + 1);
    m_text += head;
    // Each long string left out of m_text is recorded with the offset in m_text where it belongs;
    // its bytes stay in m_value.
    json_io::append_spliced(m_text, m_value, spliced_from, m_spliced);
    m_text += '}';
}

std::vector<std::string_view> Envelope::pieces() const
{
    std::vector<std::string_view> parts;
    parts.reserve(2 * m_spliced.size() + 1);
    const std::string_view text = m_text;
    size_t from = 0;
    // Pieces alternate, assuming ascending offsets; splices at 20 and 90 give text [0,20), first
    // string, text [20,90), second string, the rest.
    for (const auto& splice : m_spliced) {
        parts.push_back(text.substr(from, splice.at - from));
        parts.push_back(splice.text);
        from = splice.at;
    }
    parts.push_back(text.substr(from));
    return parts;
}

size_t Envelope::size() const
{
    size_t size = m_text.size();
    for (const auto& splice : m_spliced)
        size += splice.text.size();
    return size;
}

std::string Envelope::text() &&
{
    // With no splices the written text is already the whole answer and is moved out uncopied.
    if (m_spliced.empty())
        return std::move(m_text);
    std::string whole;
    whole.reserve(size());
    for (std::string_view part : pieces())
        whole += part;
    return whole;
}

void call(const router::Router& router, app::App& app, Result<json> body, const Lane& lane, Reply reply)
{
    // A body that failed to parse and one of the wrong shape both answer Unreadable.
    Result<Request> request = body ? parse_request(std::move(*body)) : fail(body.error());
    if (!request) {
        reply(Outcome::Unreadable, Envelope(fail(request.error())));
        return;
    }
    const router::Command* command = router.find(request->cmd);
    if (!command) {
        // An unknown name still counts as Answered, with the router's error as the envelope.
        reply(Outcome::Answered, Envelope(fail(router::unknown_command(request->cmd))));
        return;
    }
    // Shared by the job and the command's answer, which may outlive this
    // call and each other's copies.
    auto answer = std::make_shared<Reply>(std::move(reply));
    // The request sits behind a shared pointer, so copies of the job share one request; dispatch's
    // own result is ignored, since the answer comes through the callback.
    auto run = [&router, &app, answer, request = std::make_shared<Request>(std::move(*request))] {
        (void)router.dispatch(app, request->cmd, std::move(request->args), [answer](Result<json> result) {
            (*answer)(Outcome::Answered, Envelope(std::move(result)));
        });
    };
    // Commands off the lane start here on the caller's thread; a lane that refuses the job is
    // answered Closing through the shared reply, as run never will be.
    if (!router::on_lane(command->runs))
        run();
    else if (!lane(run))
        (*answer)(Outcome::Closing, Envelope(fail(std::string(core::texts::app_closing))));
}

std::string open(std::string_view text)
{
    auto body = json_io::parse(text);
    // Every malformed body gets the same error envelope.
    if (!body || !body->is_object() || !body->contains("url") || !(*body)["url"].is_string())
        return envelope(fail("invalid request: expected {\"url\": ADDRESS}"));
    auto opened = shell::open_link((*body)["url"].get<std::string>());
    // A link that opened answers with a null value.
    return envelope(opened ? Result<json>(json(nullptr)) : Result<json>(fail(opened.error())));
}

} // namespace bridge
