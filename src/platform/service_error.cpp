#include "platform/service_error.h"

#include "platform/http.h"
#include "platform/json.h"
#include "platform/utf8.h"

#include <array>

namespace service_error {

namespace {

// The fields services put their words in, the most telling first: an OAuth
// answer's `error` is a code, its `error_description` the sentence.
constexpr std::array<std::string_view, 5> word_fields = {"message", "error_description", "msg", "error", "hint"};

// How many objects deep the words are looked for ({"error":{"message":…}}).
constexpr int max_nesting = 3;

bool is_space(unsigned char c)
{
    return c <= 0x20 || c == 0x7f;
}

// Markup starts a tag, a comment or a declaration: "<" and then a letter,
// "/", "!" or "?". A "<" before a space or a digit is plain text.
bool has_markup(std::string_view text)
{
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (at + 1 >= text.size())
            break;
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!' || next == '?')
            return true;
    }
    return false;
}

// One line of words: a run of white space that holds a line break or
// another control character becomes one space (spaces alone stay as the
// service wrote them), both ends trimmed; empty when nothing readable is
// left.
std::string tidy(std::string_view text)
{
    std::string out;
    std::string run;
    bool control = false;
    for (unsigned char c : text) {
        if (is_space(c)) {
            run += static_cast<char>(c);
            control = control || c != ' ';
            continue;
        }
        if (!out.empty() && !run.empty())
            out += control ? std::string(" ") : run;
        run.clear();
        control = false;
        out += static_cast<char>(c);
    }
    if (out.empty() || has_markup(out))
        return {};
    return http::quote(out);
}

std::string words_in(const json& value, int depth)
{
    if (value.is_string())
        return tidy(value.get_ref<const std::string&>());
    if (!value.is_object() || depth > max_nesting)
        return {};
    for (auto field : word_fields) {
        const json* inner = member(value, field);
        if (!inner)
            continue;
        auto said = words_in(*inner, depth + 1);
        if (!said.empty())
            return said;
    }
    return {};
}

std::string words_of(std::string_view body)
{
    // Bytes that are not text are no one's words.
    if (body.size() > max_searched || !utf8::valid(body))
        return {};
    if (auto parsed = json_io::parse(body))
        return words_in(*parsed, 0);
    // Not JSON: a short plain text is the service's own sentence; what looks
    // like JSON cut short, or is long, is a body, not words.
    auto said = tidy(body);
    if (said.empty() || said.front() == '{' || said.front() == '[' || said.size() > http::max_quoted)
        return {};
    return said;
}

} // namespace

std::string_view meaning(long status)
{
    switch (status) {
    case 401:
        return not_signed_in;
    case 403:
        return not_allowed;
    case 404:
        return not_found;
    case 408:
        return too_slow;
    case 413:
        return too_large;
    case 429:
    case 503:
        return busy;
    case 502:
    case 504:
        return unreachable;
    default:
        break;
    }
    if (status >= 500 && status < 600)
        return broken;
    if (status >= 400 && status < 500)
        return refused;
    return other;
}

std::string words(long status, std::string_view body)
{
    auto said = words_of(body);
    if (!said.empty())
        return said;
    return std::string(meaning(status));
}

} // namespace service_error
