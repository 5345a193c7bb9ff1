#include "platform/http.h"

#include "platform/curl_lib.h"
#include "platform/fd.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <cstring>
#include <memory>

namespace http {

namespace {

// How much of an error answer to a download is kept.
constexpr size_t max_saved_error = 64 * 1024;

// Where the answer's bytes go while it arrives.
struct Sink {
    std::string* body = nullptr;
    int file = -1; // when saving to a file
    size_t max_answer = 0;
    size_t received = 0;
    bool too_large = false;
    bool write_failed = false;
    bool cancelled = false;
    bool error_cut = false; // an error answer to a download, cut short
    bool timed_out = false;
    std::chrono::steady_clock::time_point deadline;
    const curl_lib::Api* api = nullptr;
    CURL* curl = nullptr;
    const std::function<bool()>* stop = nullptr;
};

// Called with the decoded bytes when the answer was compressed.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (n > sink->max_answer - sink->received) {
        sink->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->received += n;
    long status = 0;
    if (sink->file >= 0)
        sink->api->easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (sink->file >= 0 && status < 400) {
        for (size_t done = 0; done < n;) {
            ssize_t wrote = ::write(sink->file, data + done, n - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                sink->write_failed = true;
                return CURL_WRITEFUNC_ERROR;
            }
            done += size_t(wrote);
        }
        return n;
    }
    if (sink->file >= 0 && sink->body->size() + n > max_saved_error) {
        // An error answer to a download is only ever quoted: its start will do.
        sink->error_cut = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->body->append(data, n);
    return n;
}

// The file an answer is saved to: closed at the end, and removed unless the
// request succeeded.
struct OutFile {
    fd::Fd fd;
    std::filesystem::path path;
    bool keep = false;
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile()
    {
        if (fd.get() < 0)
            return;
        fd.reset();
        if (!keep)
            ::unlink(path.c_str());
    }
};

// A body sent from its file as it goes out.
struct InFile {
    fd::Fd fd;
    size_t size = 0;
};

// A body read from its file as it goes out.
size_t read_body(char* buffer, size_t size, size_t count, void* user)
{
    const int fd = static_cast<const fd::Fd*>(user)->get();
    for (;;) {
        ssize_t got = ::read(fd, buffer, size * count);
        if (got >= 0)
            return size_t(got);
        if (errno != EINTR)
            return CURL_READFUNC_ABORT;
    }
}

// curl calls it at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* sink = static_cast<Sink*>(user);
    if (tasks::stop_requested() || (*sink->stop && (*sink->stop)())) {
        sink->cancelled = true;
        return 1;
    }
    if (std::chrono::steady_clock::now() >= sink->deadline) {
        sink->timed_out = true;
        return 1;
    }
    return 0;
}

// The request's whole time: its own limit and the time of the bytes it
// moves, or what a test set for every request.
std::chrono::milliseconds total_limit(const Request& request, size_t moved)
{
    if (const char* value = std::getenv(limit_override_env); value && *value)
        return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
    return request.total_limit + (limit_for(moved) - ordinary_limit);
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

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

Result<void> check_headers(const Request& request)
{
    for (const auto& [name, value] : request.headers)
        if (breaks_header(name) || breaks_header(value))
            return fail("refused a header with a line break or NUL in it");
    if (breaks_header(request.content_type))
        return fail("refused a header with a line break or NUL in it");
    return {};
}

// A DELETE names its target in the address alone.
bool has_body(const Request& request)
{
    return request.method != Method::Get && request.method != Method::Delete;
}

HeaderList header_list(const curl_lib::Api* api, const Request& request)
{
    HeaderList headers(nullptr, ListDeleter{api});
    auto add_header = [&](const std::string& line) {
        curl_slist* next = api->slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (auto& [name, value] : request.headers)
        add_header(name + ": " + value);
    if (has_body(request)) {
        if (!request.content_type.empty())
            add_header("Content-Type: " + request.content_type);
        // No "Expect: 100-continue" round trip before larger bodies.
        add_header("Expect:");
    }
    return headers;
}

Result<void> open_body(const Request& request, InFile& in)
{
    in.fd = fd::Fd(::open(request.send_from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info { };
    if (in.fd.get() < 0 || ::fstat(in.fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail("couldn't read " + request.send_from.filename().string() + ": " + std::strerror(errno));
    in.size = size_t(info.st_size);
    return {};
}

Result<void> create_download(const Request& request, OutFile& out)
{
    out.fd = fd::Fd(::open(request.save_to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd.get() < 0)
        return fail("couldn't create " + request.save_to.filename().string() + ": " + std::strerror(errno));
    out.path = request.save_to;
    return {};
}

// Where the answer goes, and what bounds the transfer: protocols,
// redirects, time and size.
void set_transfer(const curl_lib::Api* api, CURL* c, const Request& request, Sink& sink)
{
    api->easy_setopt(c, CURLOPT_URL, request.url.c_str());
    api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.redirects == Redirects::HttpsOnly ? "https" : "http,https");
    api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_seconds);
    api->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stalled_seconds);
    if (request.accept == Encoding::Compressed)
        api->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    api->easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    api->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api->easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    // A declared length past the limit is refused before any byte comes.
    api->easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer));
}

// The method, the headers and the body, from memory or from `in`.
void set_request(const curl_lib::Api* api, CURL* c, const Request& request, const HeaderList& headers, const InFile& in)
{
    if (headers)
        api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Method::Post) {
        api->easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method != Method::Get) {
        api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(request.method));
    }
    if (!has_body(request))
        return;
    if (in.fd.get() >= 0) {
        if (request.method == Method::Post) {
            api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(in.size));
        } else {
            api->easy_setopt(c, CURLOPT_UPLOAD, 1L);
            api->easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(in.size));
        }
        api->easy_setopt(c, CURLOPT_READFUNCTION, read_body);
        api->easy_setopt(c, CURLOPT_READDATA, &in.fd);
    } else {
        api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        api->easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
}

// What a transfer library's failure means to the user.
std::string_view transfer_words(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return no_such_server_text;
    case CURLE_COULDNT_CONNECT:
        return not_connected_text;
    case CURLE_OPERATION_TIMEDOUT:
        return no_answer_in_time_text;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return not_secure_text;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return connection_lost_text;
    case CURLE_TOO_MANY_REDIRECTS:
        return too_many_redirects_text;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return redirect_refused_text;
    default:
        return transfer_failed_text;
    }
}

// The failure a finished transfer ended with, if any: what stopped it
// first, then what curl's failure means.
Result<void> transfer_failure(CURLcode code, const Sink& sink, std::chrono::milliseconds limit, size_t max_answer)
{
    if (sink.cancelled)
        return fail(std::string(cancelled_text));
    if (sink.timed_out)
        return fail(timed_out_text(limit));
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail(too_large_text(max_answer));
    if (code != CURLE_OK && !sink.error_cut)
        return fail(std::string(transfer_words(code)));
    return {};
}

} // namespace

Result<Response> send(const Request& request)
{
    TRY(check_headers(request));
    auto loaded = curl_lib::load();
    if (!loaded)
        return fail(loaded.error());
    const curl_lib::Api* api = *loaded;
    std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init(), EasyDeleter{api});
    if (!curl)
        return fail("couldn't start an HTTP request");
    CURL* c = curl.get();
    HeaderList headers = header_list(api, request);

    if (tasks::stop_requested() || (request.stop && request.stop()))
        return fail(std::string(cancelled_text));
    Response response;
    InFile in;
    in.size = has_body(request) ? request.body.size() : 0;
    if (has_body(request) && !request.send_from.empty())
        TRY(open_body(request, in));
    OutFile out;
    if (!request.save_to.empty())
        TRY(create_download(request, out));
    Sink sink;
    sink.body = &response.body;
    sink.file = out.fd.get();
    sink.max_answer = request.max_answer;
    sink.api = api;
    sink.curl = c;
    sink.stop = &request.stop;
    // A download may take the time of its largest answer.
    const size_t moved = in.size + (request.save_to.empty() ? 0 : request.max_answer);
    const auto limit = total_limit(request, moved);
    sink.deadline = std::chrono::steady_clock::now() + limit;
    set_transfer(api, c, request, sink);
    set_request(api, c, request, headers, in);

    CURLcode code = api->easy_perform(c);
    TRY(transfer_failure(code, sink, limit, request.max_answer));
    api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    out.keep = response.status < 400;
    return response;
}

std::string status_error_text(const Response& response)
{
    return "the server answered with HTTP status " + std::to_string(response.status);
}

std::string quote(std::string_view text)
{
    // The byte where a character starts, at or before `at`.
    auto boundary = [](std::string_view in, size_t at) {
        while (at > 0 && (static_cast<unsigned char>(in[at]) & 0xC0) == 0x80)
            --at;
        return at;
    };
    bool cut = text.size() > max_quoted;
    if (cut)
        text = text.substr(0, boundary(text, max_quoted));
    std::string out = utf8::lossy(text);
    if (out.size() > max_quoted) { // replacement characters made it longer
        out.resize(boundary(out, max_quoted));
        cut = true;
    }
    return cut ? out + "…" : out;
}

std::string too_large_text(size_t max_answer)
{
    return "the answer was larger than " + std::to_string(max_answer >> 20) + " MiB";
}

std::chrono::seconds limit_for(size_t bytes)
{
    return ordinary_limit + std::chrono::seconds(bytes / slowest_rate);
}

std::string timed_out_text(std::chrono::milliseconds limit)
{
    auto seconds = std::max<long long>(1, (limit.count() + 999) / 1000);
    return "the request took longer than its limit of " + std::to_string(seconds) + " s";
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
