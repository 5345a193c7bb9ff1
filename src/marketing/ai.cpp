/*
 * Sends AI and search requests to the cloud functions. Each public call builds a map of string
 * fields. ask checks for a sign-in, posts the fields as JSON with the publishable key and the
 * user's bearer token, and bounds the answer's size and time. It turns transport failures and
 * error statuses into messages in the request kind's Wording. firecrawl_search uses the same post
 * but turns every failure into an empty list, and shapes the results into "title — description"
 * lines.
 */
#include "marketing/ai.h"

#include "cloud/request.h"
#include "cloud/session.h"
#include "config/app_config.h"
#include "platform/http.h"
#include "platform/service_error.h"
#include "platform/text_util.h"

#include <map>
#include <utility>

namespace ai {

namespace {

constexpr std::string_view ai_path = "/functions/v1/gemini-proxy";
constexpr std::string_view search_path = "/functions/v1/firecrawl-proxy";
constexpr std::string_view em_dash = "\u2014";

// The wording of one kind of request's failures.
struct Wording {
    // The whole message returned when no one is signed in.
    std::string_view sign_in;
    std::string_view failed; // before "(STATUS): BODY"
};

constexpr Wording generation{"Please sign in to use AI generation.", "Generation failed"};
constexpr Wording transcription{"Please sign in to use transcription.", "Transcription failed"};

// The request with the three headers in their order; the body is `fields`
// as compact JSON with its keys in byte order.
http::Request post(std::string_view path, const cloud::Auth& auth, const std::map<std::string, std::string>& fields)
{
    http::Request request;
    request.method = http::Method::Post;
    request.url = cloud::base_url() + std::string(path);
    // The publishable key names the project; the bearer token names the signed-in user.
    request.headers = {{"apikey", config::cloud_publishable_key}, {"Authorization", "Bearer " + auth.access_token}};
    request.content_type = "application/json";
    json body = json::object();
    // std::map walks its keys in sorted order, so the body's key order never depends on how
    // callers listed the fields.
    for (const auto& [key, value] : fields)
        body[key] = value;
    request.body = body.dump();
    return request;
}

Result<json> ask(const Wording& wording, const std::map<std::string, std::string>& fields,
                 size_t max_answer = http::max_json_answer)
{
    // A failure to read the stored sign-in passes straight up; no sign-in at all fails with the
    // kind's sign-in message.
    auto auth = TRY(cloud::current_auth());
    if (!auth)
        return fail(std::string(wording.sign_in));
    auto request = post(ai_path, *auth, fields);
    request.max_answer = max_answer;
    // The service writes the answer before it sends it: an AI answer gets
    // the time of its size.
    request.total_limit = http::limit_for(max_answer);
    auto response = http::send(request);
    if (!response)
        return fail("Couldn't reach the server: " + response.error());
    // For example, a 429 from a generation call reads "Generation failed (429): " followed by the
    // service's own words.
    if (response->error_status())
        return fail(std::string(wording.failed) + " (" + std::to_string(response->status)
                    + "): " + service_error::words(response->status, response->body));
    return json_io::read_json(response->body);
}

// Spaces and em dashes off both ends, as many as stand there.
std::string_view strip_joiners(std::string_view text)
{
    // The loop repeats until a pass cuts nothing. " — x — " loses its outer spaces, then both
    // dashes, then the inner spaces, leaving "x".
    for (bool cut = true; cut;) {
        cut = false;
        if (text.starts_with(' ') || text.starts_with(em_dash)) {
            // The space is tested first; when the text does not start with one, it must start with
            // the dash.
            text.remove_prefix(text.starts_with(' ') ? 1 : em_dash.size());
            cut = true;
        }
        if (text.ends_with(' ') || text.ends_with(em_dash)) {
            text.remove_suffix(text.ends_with(' ') ? 1 : em_dash.size());
            cut = true;
        }
    }
    return text;
}

} // namespace

Result<json> call_proxy(std::string_view kind, std::string_view prompt)
{
    return ask(generation, {{"kind", std::string(kind)}, {"prompt", std::string(prompt)}});
}

Result<json> call_proxy_image(std::string_view prompt, std::optional<std::string_view> image)
{
    // The mime type is sent only along with an image.
    std::map<std::string, std::string> fields{{"kind", "image"}, {"prompt", std::string(prompt)}};
    if (image) {
        fields["image"] = std::string(*image);
        fields["mimeType"] = "image/png";
    }
    // The picture comes inside the answer, as base64.
    return ask(generation, fields, http::max_image_answer);
}

Result<json> call_proxy_vision(std::string_view image, std::string_view mime_type, std::string_view prompt)
{
    return ask(generation,
               {{"image", std::string(image)},
                {"kind", "vision"},
                {"mimeType", std::string(mime_type)},
                {"prompt", std::string(prompt)}});
}

Result<json> call_proxy_audio(std::string_view audio, std::string_view mime_type)
{
    return ask(transcription,
               {{"audio", std::string(audio)}, {"kind", "transcribe"}, {"mimeType", std::string(mime_type)}});
}

// Trimmed text that does not parse gives a null value.
json answer_value(std::string_view text)
{
    return json_io::parse(text_util::trim(text)).value_or(json());
}

std::vector<std::string> search_lines(const json& answer)
{
    std::vector<std::string> lines;
    // An answer that is not an object, or has no "results" array, gives no lines.
    if (!answer.is_object())
        return lines;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array())
        return lines;
    for (const auto& element : *results) {
        // A result with an empty title gives " — description", which strip_joiners cuts down to
        // the description. One with both fields empty gives nothing and is dropped.
        std::string joined = std::string(member_text(element, "title")) + " " + std::string(em_dash) + " "
            + std::string(member_text(element, "description"));
        auto line = text_util::trim(strip_joiners(joined));
        if (!line.empty())
            lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> firecrawl_search(std::string_view query)
{
    // Search lines only add to a prompt: a keychain that cannot be read is
    // answered by the request that sends it.
    auto auth = cloud::current_auth().value_or(std::nullopt);
    if (!auth)
        return {};
    auto response = http::send(post(search_path, *auth, {{"action", "search"}, {"query", std::string(query)}}));
    // Transport failures, error statuses and an unparseable body all end in an empty list.
    if (!response || response->error_status())
        return {};
    return search_lines(json_io::parse(response->body).value_or(json()));
}

Result<std::string> transcribe(std::string_view audio, std::string_view mime_type)
{
    auto answer = TRY(call_proxy_audio(audio, mime_type));
    // Only the answer's "text" member is kept, with its surrounding whitespace trimmed.
    return std::string(text_util::trim(member_text(answer, "text")));
}

} // namespace ai
