#include "platform/http.h"

#include "platform/curl_lib.h"

#include <memory>

namespace http {

namespace {

size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct EasyDeleter {
    const curl_lib::Api* api;
    void operator()(CURL* curl) const { api->easy_cleanup(curl); }
};
struct ListDeleter {
    const curl_lib::Api* api;
    void operator()(curl_slist* list) const { api->slist_free_all(list); }
};

const char* method_name(Method method)
{
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Patch:
        return "PATCH";
    case Method::Delete:
        return "DELETE";
    }
    return "GET";
}

// CR or LF would end the header line early and start another; NUL would cut it.
bool breaks_header(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

Result<Response> send(const Request& request)
{
    for (const auto& [name, value] : request.headers)
        if (breaks_header(name) || breaks_header(value))
            return fail("refused a header with a line break or NUL in it");
    if (breaks_header(request.content_type))
        return fail("refused a header with a line break or NUL in it");
    auto loaded = curl_lib::load();
    if (!loaded)
        return fail(loaded.error());
    const curl_lib::Api* api = *loaded;
    std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init(), EasyDeleter{api});
    if (!curl)
        return fail("couldn't start an HTTP request");
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{api});
    auto add_header = [&](const std::string& line) {
        curl_slist* next = api->slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (auto& [name, value] : request.headers)
        add_header(name + ": " + value);
    if (request.method != Method::Get) {
        if (!request.content_type.empty())
            add_header("Content-Type: " + request.content_type);
        // No "Expect: 100-continue" round trip before larger bodies.
        add_header("Expect:");
    }

    Response response;
    char error_text[CURL_ERROR_SIZE] = {};
    api->easy_setopt(c, CURLOPT_URL, request.url.c_str());
    api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_seconds);
    api->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stalled_seconds);
    api->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    api->easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    api->easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    api->easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    if (headers)
        api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Method::Post) {
        api->easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method != Method::Get) {
        api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(request.method));
    }
    if (request.method != Method::Get) {
        api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        api->easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }

    CURLcode code = api->easy_perform(c);
    if (code != CURLE_OK) {
        std::string text = api->easy_strerror(code);
        if (error_text[0] != '\0')
            text += std::string(": ") + error_text;
        return fail(text);
    }
    api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::string status_error_text(const Response& response)
{
    return "the server answered with HTTP status " + std::to_string(response.status);
}

std::string percent_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    // "." and ".." would be dot segments that a client or server folds away.
    bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'
            || ch == '_' || ch == '~' || (ch == '.' && !only_dots);
        if (unreserved) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 0x0F];
        }
    }
    return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    for (auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

} // namespace http
