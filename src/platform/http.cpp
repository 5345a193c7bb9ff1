#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace http {

namespace {

void global_init()
{
    // curl_global_init is not thread-safe; every request passes through here.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl)
        return fail("couldn't start an HTTP request");
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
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
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stalled_seconds);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method != Method::Get) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(request.method));
    }
    if (request.method != Method::Get) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }

    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        std::string text = curl_easy_strerror(code);
        if (error_text[0] != '\0')
            text += std::string(": ") + error_text;
        return fail(text);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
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
