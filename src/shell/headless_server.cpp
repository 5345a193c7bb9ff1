#include "shell/headless_server.h"

#include "core/core_texts.h"
#include "platform/fd.h"
#include "platform/kept_memory.h"
#include "platform/loopback.h"
#include "platform/serial_queue.h"
#include "shell/asset_cache.h"
#include "shell/bridge.h"
#include "shell/connection_watch.h"
#include "shell/exchange.h"
#include "shell/parking.h"
#include "shell/request_gate.h"

#include <microhttpd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

// Each connection's memory pool, which holds its request line and headers
// together; the gate bounds each of them.
constexpr size_t connection_memory = 32 * 1024;
// Bodies up to this size are parsed on the server thread; larger ones on
// the queue, so parsing them never stalls other connections.
constexpr size_t inline_body = 64 * 1024;

// An answer, sent from its own parts, which keeps the memory kept for
// answers in use until it has been sent.
struct AnswerText {
    bridge::Envelope text;
    kept_memory::InUse in_use;
};

MHD_Response* text_response(bridge::Envelope text, const char* type)
{
    auto* owned = new AnswerText{std::move(text), {}};
    std::vector<MHD_IoVec> parts;
    for (std::string_view part : owned->text.pieces())
        if (!part.empty())
            parts.push_back(MHD_IoVec{part.data(), part.size()});
    MHD_Response* response = MHD_create_response_from_iovec(
        parts.data(), static_cast<unsigned>(parts.size()), [](void* cls) { delete static_cast<AnswerText*>(cls); },
        owned);
    if (!response) {
        delete owned;
        return nullptr;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return response;
}

MHD_Result answer_now(MHD_Connection* connection, unsigned status, bridge::Envelope text,
                      const char* type = "text/plain")
{
    MHD_Response* response = text_response(std::move(text), type);
    if (!response)
        return MHD_NO;
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer_now(MHD_Connection* connection, unsigned status, std::string text, const char* type = "text/plain")
{
    return answer_now(connection, status, bridge::Envelope(std::move(text)), type);
}

MHD_Result refuse(MHD_Connection* connection, const gate::Verdict& verdict)
{
    return answer_now(connection, verdict.status, std::string(verdict.text));
}

// The library takes no answer while a body is still arriving, so one
// refused there is written to the socket here and the connection then
// closed: the rest of the body is never read.
void refuse_mid_body(int fd, const gate::Verdict& verdict)
{
    if (fd < 0)
        return;
    std::string text = "HTTP/1.1 " + std::to_string(verdict.status) + " " + MHD_get_reason_phrase_for(verdict.status)
        + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(verdict.text.size())
        + "\r\nConnection: close\r\n\r\n" + std::string(verdict.text);
    // The socket does not block; a client that reads nothing of what it was
    // sent loses only this answer.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

} // namespace

struct HeadlessServer::State {
    State(const router::Router& r, app::App& a, EventHub& e, std::string s, HeadlessLimits l)
        : router(r),
          app(a),
          events(e),
          secret(std::move(s)),
          limits(l)
    {
    }

    const router::Router& router;
    app::App& app;
    EventHub& events;
    const std::string secret;
    const HeadlessLimits limits;
    int port = 0;
    std::string own_host, own_origin;
    MHD_Daemon* daemon = nullptr;

    // Sync commands run here, one at a time in arrival order, never on the
    // server's thread: one that waits on a lock or a slow server must not
    // hold the page or the other connections. Large bodies are parsed here
    // too.
    tasks::SerialQueue queue;
    std::shared_ptr<Parking> parking = std::make_shared<Parking>();

    // Requests handed to a command and not yet fully answered: stopping
    // waits for them, so an answer made as the server stops still goes out.
    std::mutex answering_mutex;
    std::condition_variable answered;
    size_t answering = 0; // guarded by answering_mutex

    ConnectionWatch watch{limits.head, limits.connections, *parking};

    AssetCache page;    // server thread only
    size_t streams = 0; // open event streams; server thread only

    // ---- connections -------------------------------------------------------

    void connection_started(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        int fd = info ? info->connect_fd : -1;
        // An answer's head and body must not wait for the client's delayed
        // acknowledgement.
        int on = 1;
        if (fd >= 0)
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        watch.started(connection, fd);
    }

    void request_completed(MHD_Connection* connection, std::shared_ptr<Exchange>* ex)
    {
        watch.request_completed(connection);
        if (!ex)
            return;
        if ((*ex)->dispatched) {
            std::lock_guard lock(answering_mutex);
            --answering;
            answered.notify_all();
        }
        parking->finished(*ex);
        if ((*ex)->subscription) {
            events.unsubscribe((*ex)->subscription);
            --streams;
        }
        delete ex;
    }

    // ---- requests ----------------------------------------------------------

    // What the gate reads of the head; the views point into the
    // connection's own copy of it.
    static gate::Head read_head(MHD_Connection* connection, std::string_view url, std::string_view method)
    {
        gate::Head head;
        head.method = method;
        head.path = url;
        MHD_get_connection_values_n(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) {
                auto& h = *static_cast<gate::Head*>(cls);
                h.longest_field = std::max(h.longest_field, key_size + value_size);
                std::string_view v(value ? value : "", value ? value_size : 0);
                if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0)
                    h.hosts.push_back(v);
                else if (strcasecmp(key, MHD_HTTP_HEADER_ORIGIN) == 0)
                    h.origins.push_back(v);
                else if (strcasecmp(key, "X-Tallox-Key") == 0)
                    h.keys.push_back(v);
                return MHD_YES;
            },
            &head);
        MHD_get_connection_values_n(
            connection, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) {
                auto& h = *static_cast<gate::Head*>(cls);
                h.query.emplace_back(key, key_size);
                if (value)
                    h.query.emplace_back(value, value_size);
                return MHD_YES;
            },
            &head);
        if (const char* length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH))
            head.declared_length = std::strtoull(length, nullptr, 10);
        return head;
    }

    MHD_Result handle(MHD_Connection* connection, std::string_view url, std::string_view method,
                      const char* upload_data, size_t* upload_size, void** context)
    {
        // Memory kept for answers is in use while requests arrive.
        kept_memory::note_use();
        if (!*context)
            return begin(connection, url, method, context);
        auto& ex = *static_cast<std::shared_ptr<Exchange>*>(*context);
        if (*upload_size > 0) {
            // A chunked body has no length to refuse up front: it is refused
            // as it passes the limit, and what came of it goes back to the
            // system, as nothing will reuse it soon.
            if (ex->body.received() + *upload_size > gate::max_body) {
                ex->body.drop();
                kept_memory::release();
                refuse_mid_body(ex->fd, gate::body_too_large);
                return MHD_NO;
            }
            ex->body.take(upload_data, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        return finish_body(connection, ex);
    }

    MHD_Result begin(MHD_Connection* connection, std::string_view url, std::string_view method, void** context)
    {
        watch.request_started(connection);
        gate::Head head = read_head(connection, url, method);
        // Before anything of the body is read.
        gate::Verdict verdict = gate::check(head, gate::Own{own_host, own_origin, secret});
        if (!verdict.admitted())
            return refuse(connection, verdict);
        if (verdict.route == gate::Route::Asset)
            return serve_asset(connection, url);

        auto ex = std::make_shared<Exchange>();
        ex->connection = connection;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        ex->fd = info ? info->connect_fd : -1;
        ex->route = verdict.route;
        if (head.declared_length)
            ex->body.reserve(*head.declared_length);
        *context = new std::shared_ptr<Exchange>(ex);
        if (ex->route == gate::Route::Events) {
            // Streams stay open: they may not take the places kept for
            // requests.
            if (streams + reserved_places(limits.connections) >= limits.connections)
                return answer_now(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many event streams\n");
            return stream_events(ex);
        }
        return MHD_YES;
    }

    // The whole body is in: hand it to the queue, or answer what came back.
    MHD_Result finish_body(MHD_Connection* connection, const std::shared_ptr<Exchange>& ex)
    {
        auto [status, answer] = parking->take_answer(ex);
        if (status != 0)
            return answer_now(connection, status, std::move(answer), "application/json");
        if (ex->dispatched) {
            // Woken without an answer: the client left, or the server stops
            // before the command ran.
            if (!parking->is_open())
                return answer_now(connection, MHD_HTTP_OK,
                                  bridge::envelope(fail(std::string(core::texts::app_closing))), "application/json");
            return MHD_NO;
        }
        ex->dispatched = true;
        {
            std::lock_guard lock(answering_mutex);
            ++answering;
        }
        // Parked before anything can answer, so every answer finds the
        // connection suspended.
        if (!parking->park(ex))
            return answer_now(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n");
        if (ex->route == gate::Route::Invoke && ex->body.received() <= inline_body) {
            // A small body is read here: a command off the lane or an unknown
            // name is answered from here, one on the lane queued.
            invoke(ex);
            return MHD_YES;
        }
        if (ex->route == gate::Route::Open) {
            // Opening runs a program: on a thread of its own, never on the
            // lane, where a program that hangs would hold every command.
            if (!app.tasks.spawn([this, ex] { open(ex); }))
                parking->answer(ex, MHD_HTTP_SERVICE_UNAVAILABLE, bridge::Envelope(std::string("stopping\n")));
            return MHD_YES;
        }
        std::function<void()> job = [this, ex] {
            // A large body is read on the queue, in its turn; a command on
            // the lane runs there at once.
            kept_memory::InUse parsing_and_answering;
            invoke(ex);
        };
        if (!queue.push(std::move(job)))
            parking->answer(ex, MHD_HTTP_SERVICE_UNAVAILABLE, bridge::Envelope(std::string("stopping\n")));
        return MHD_YES;
    }

    // Reads the body of a parked connection and hands it to its command,
    // whose answer wakes it.
    void invoke(const std::shared_ptr<Exchange>& ex)
    {
        auto body = bridge::parse_json(ex->body.whole());
        ex->body.drop();
        auto parking_ref = parking;
        // Runs at once when already on the queue (a large body read there).
        const bridge::Lane lane = [this](std::function<void()> job) { return queue.push_or_run(std::move(job)); };
        bridge::call(
            router, app, std::move(body), lane, [parking_ref, ex](bridge::Outcome outcome, bridge::Envelope envelope) {
                switch (outcome) {
                case bridge::Outcome::Answered:
                    parking_ref->answer(ex, MHD_HTTP_OK, std::move(envelope));
                    break;
                case bridge::Outcome::Unreadable:
                    parking_ref->answer(ex, MHD_HTTP_BAD_REQUEST, std::move(envelope));
                    break;
                case bridge::Outcome::Closing:
                    parking_ref->answer(ex, MHD_HTTP_SERVICE_UNAVAILABLE, bridge::Envelope(std::string("stopping\n")));
                    break;
                }
            });
    }

    void open(const std::shared_ptr<Exchange>& ex)
    {
        std::string answer = bridge::open(ex->body.whole());
        ex->body.drop();
        parking->answer(ex, MHD_HTTP_OK, bridge::Envelope(std::move(answer)));
    }

    MHD_Result stream_events(const std::shared_ptr<Exchange>& ex)
    {
        std::weak_ptr<Exchange> weak = ex;
        auto parking_ref = parking;
        ex->subscription = events.subscribe([parking_ref, weak] {
            if (auto alive = weak.lock())
                parking_ref->wake(alive);
        });
        if (ex->subscription)
            ++streams;
        struct Reader {
            std::shared_ptr<Exchange> ex;
            std::shared_ptr<Parking> parking;
        };
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 16 * 1024,
            [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
                auto& r = *static_cast<Reader*>(cls);
                size_t copied = 0;
                switch (r.parking->read_events(r.ex, buf, max, copied)) {
                case Parking::Stream::Some:
                    return ssize_t(copied);
                case Parking::Stream::Waiting:
                    return 0;
                case Parking::Stream::Ended:
                    return MHD_CONTENT_READER_END_OF_STREAM;
                case Parking::Stream::Gone:
                    break;
                }
                return MHD_CONTENT_READER_END_WITH_ERROR;
            },
            new Reader{ex, parking}, [](void* cls) { delete static_cast<Reader*>(cls); });
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/x-ndjson");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_Result result = MHD_queue_response(ex->connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return result;
    }

    MHD_Result serve_asset(MHD_Connection* connection, std::string_view url)
    {
        const assets::Entry* entry = assets::resolve(url);
        if (!entry)
            return answer_now(connection, MHD_HTTP_NOT_FOUND, "not found\n");
        const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        MHD_Response* response = page.response(*entry, accept && accepts_brotli(accept));
        if (!response)
            return answer_now(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "damaged asset\n");
        return MHD_queue_response(connection, MHD_HTTP_OK, response);
    }
};

HeadlessServer::HeadlessServer(const router::Router& router, app::App& app, EventHub& events, std::string secret,
                               HeadlessLimits limits)
    : m_state(std::make_unique<State>(router, app, events, std::move(secret), limits))
{
}

HeadlessServer::~HeadlessServer()
{
    stop();
}

Result<int> HeadlessServer::start()
{
    State& s = *m_state;
    // The socket is ours to bind first, so the port and the names the bridge
    // checks are known before the server's thread can read them.
    auto listener = loopback::bind_listener(0, SOMAXCONN);
    if (!listener)
        return fail("couldn't listen on 127.0.0.1");
    s.port = listener->port;
    s.own_host = "127.0.0.1:" + std::to_string(s.port);
    s.own_origin = "http://" + s.own_host;

    MHD_AccessHandlerCallback handler = [](void* cls, MHD_Connection* connection, const char* url, const char* method,
                                           const char*, const char* upload_data, size_t* upload_size, void** context) {
        return static_cast<State*>(cls)->handle(connection, url, method, upload_data, upload_size, context);
    };
    MHD_RequestCompletedCallback completed = [](void* cls, MHD_Connection* connection, void** context,
                                                MHD_RequestTerminationCode) {
        static_cast<State*>(cls)->request_completed(connection, static_cast<std::shared_ptr<Exchange>*>(*context));
        *context = nullptr;
    };
    MHD_NotifyConnectionCallback notify = [](void* cls, MHD_Connection* connection, void**,
                                             MHD_ConnectionNotificationCode code) {
        auto& state = *static_cast<State*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            state.connection_started(connection);
        else
            state.watch.closed(connection);
    };

    s.watch.start();
    s.daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
                                nullptr, handler, &s, MHD_OPTION_LISTEN_SOCKET, listener->fd.get(),
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_CONNECTION_LIMIT,
                                s.limits.connections, MHD_OPTION_CONNECTION_TIMEOUT,
                                static_cast<unsigned>(s.limits.idle.count()), MHD_OPTION_NOTIFY_COMPLETED, completed,
                                &s, MHD_OPTION_NOTIFY_CONNECTION, notify, &s, MHD_OPTION_END);
    if (!s.daemon) {
        listener->fd.reset();
        stop();
        return fail("couldn't listen on 127.0.0.1");
    }
    (void)listener->fd.release(); // the daemon's now, until it hands it back
    return s.port;
}

void HeadlessServer::stop(Clock::time_point flush_by)
{
    State& s = *m_state;
    // The listening socket comes back to us to close, but only once the
    // daemon has stopped: until then its thread may still use it, and a
    // number closed early could be another file's by then.
    fd::Fd listener;
    if (s.daemon)
        listener = fd::Fd(MHD_quiesce_daemon(s.daemon));
    s.events.close();
    // The running sync command answers first; those still waiting in the
    // queue are dropped and, resumed below, answer that the application is
    // closing.
    s.queue.stop();
    // Suspended connections must be resumed before the daemon stops.
    s.parking->close();
    s.watch.stop();
    // The server's thread writes what was answered; stopping the daemon
    // would close those connections with their answers unsent.
    {
        std::unique_lock lock(s.answering_mutex);
        s.answered.wait_until(lock, flush_by, [&s] { return s.answering == 0; });
    }
    if (s.daemon) {
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
    }
    listener.reset();
}

std::string HeadlessServer::address() const
{
    return "http://127.0.0.1:" + std::to_string(m_state->port) + "/#k=" + m_state->secret;
}

} // namespace shell
