/*
 * Builds the addresses and headers of backend requests and turns HTTP outcomes into an Answer.
 * base_url and avatar_host give the configured origins without trailing slashes. address joins the
 * origin, the path and the encoded query. send copies a Request into an http::Request, adds the
 * apikey and Authorization headers, and maps the outcome: a transport error becomes a Failure with
 * status 0, an error status becomes a Failure with the answer's words and quoted body, and
 * anything else becomes the body.
 */
#include "cloud/request.h"

#include "config/app_config.h"
#include "platform/service_error.h"

namespace cloud {

namespace {

std::string origin(const char* built_in, const char* env_name)
{
    auto url = config::service_url(built_in, env_name);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

} // namespace

std::string base_url()
{
    return origin(config::cloud_base, config::cloud_base_env);
}

std::string avatar_host()
{
    return origin(config::avatar_host, config::avatar_host_env);
}

std::string encode(std::string_view value)
{
    return http::percent_encode(value);
}

std::string address(const Request& request)
{
    std::string url = base_url() + request.path;
    // The first pair follows '?' and the rest follow '&': {{"a","1"},{"b","2"}} gives "?a=1&b=2".
    char separator = '?';
    for (const auto& [name, value] : request.query) {
        url += separator;
        url += encode(name);
        url += '=';
        url += encode(value);
        separator = '&';
    }
    return url;
}

std::string Failure::message() const
{
    // Example: status 404 with text "not found" gives "404: not found".
    return status == 0 ? text : std::to_string(status) + ": " + text;
}

std::string Failure::message(std::string_view unreachable, std::string_view failed) const
{
    if (status == 0)
        return std::string(unreachable) + text;
    // The ")" in "): " closes wording that `failed` is expected to open.
    return std::string(failed) + std::to_string(status) + "): " + text;
}

Answer send(Request request, const Auth* user)
{
    http::Request out;
    out.method = request.method;
    out.url = address(request);
    // The apikey header is always sent. A user's token takes precedence over key_as_bearer, and
    // with neither there is no Authorization header.
    out.headers.emplace_back("apikey", config::cloud_publishable_key);
    if (user)
        out.headers.emplace_back("Authorization", "Bearer " + user->access_token);
    else if (request.key_as_bearer)
        out.headers.emplace_back("Authorization", std::string("Bearer ") + config::cloud_publishable_key);
    // The request's own headers follow the key and Authorization headers.
    for (auto& header : request.headers)
        out.headers.push_back(std::move(header));
    out.body = std::move(request.body);
    out.content_type = std::move(request.content_type);
    out.max_answer = request.max_answer;
    out.save_to = std::move(request.save_to);
    out.send_from = std::move(request.send_from);
    out.total_limit = request.total_limit;
    out.stop = std::move(request.stop);
    auto response = http::send(out);
    // No answer gives status 0, the client's error text and an empty body.
    if (!response)
        return std::unexpected(Failure{0, response.error(), {}});
    if (response->error_status())
        return std::unexpected(Failure{response->status, service_error::words(response->status, response->body),
                                       http::quote(response->body)});
    return std::move(response->body);
}

} // namespace cloud
