#include "shell/headless_server.h"

#include "config/app_config.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/link_opener.h"

#include <httplib.h>
#include <sodium.h>

#include <future>

namespace shell {

namespace {

constexpr size_t max_body = 256u * 1024 * 1024;

bool same_secret(const std::string& given, const std::string& secret)
{
    return given.size() == secret.size() && sodium_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

} // namespace

HeadlessServer::HeadlessServer(const router::Router& router, app::App& app, EventHub& events, std::string secret)
    : m_router(router)
    , m_app(app)
    , m_events(events)
    , m_secret(std::move(secret))
    , m_server(std::make_unique<httplib::Server>())
{
    // Every async command and event stream holds a connection while it runs.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    m_server->set_payload_max_length(max_body);
    // The head and body of an answer go out as two writes; without this the
    // body waits for the client's delayed acknowledgement (about 40 ms).
    m_server->set_tcp_nodelay(true);
    m_server->set_keep_alive_max_count(1000);
    install_routes();
}

HeadlessServer::~HeadlessServer() = default;

Result<int> HeadlessServer::bind()
{
    int port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return fail("couldn't listen on 127.0.0.1");
    m_port = port;
    return port;
}

void HeadlessServer::listen() { m_server->listen_after_bind(); }

void HeadlessServer::stop()
{
    m_events.close();
    m_server->stop();
}

std::string HeadlessServer::address() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/#k=" + m_secret;
}

void HeadlessServer::install_routes()
{
    // Guards every bridge request before any route runs.
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!req.path.starts_with("/__"))
            return httplib::Server::HandlerResponse::Unhandled;
        std::string own = "127.0.0.1:" + std::to_string(m_port);
        bool host_ok = req.get_header_value("Host") == own;
        bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == "http://" + own;
        bool key_ok = same_secret(req.get_header_value("X-Tallox-Key"), m_secret);
        if (host_ok && origin_ok && key_ok)
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    m_server->Post("/__invoke", [this](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        auto request = bridge::parse_request(body);
        if (!request) {
            res.status = 400;
            res.set_content(bridge::envelope(fail(request.error())), "application/json");
            return;
        }
        const std::string& name = request->cmd;
        auto answer = std::make_shared<std::promise<Result<json>>>();
        auto future = answer->get_future();
        bool handled = m_router.dispatch(m_app, name, std::move(request->args),
            [answer](Result<json> result) { answer->set_value(std::move(result)); });
        Result<json> result = handled ? future.get() : fail(router::unknown_command(name));
        res.set_content(bridge::envelope(result), "application/json");
    });

    m_server->Post("/__open", [](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        Result<json> result = fail("invalid request: expected {\"url\": ADDRESS}");
        if (body.is_object() && body.contains("url") && body["url"].is_string()) {
            if (auto opened = open_link(body["url"].get<std::string>()); opened)
                result = json(nullptr);
            else
                result = fail(opened.error());
        }
        res.set_content(bridge::envelope(result), "application/json");
    });

    m_server->Get("/__events", [this](const httplib::Request&, httplib::Response& res) {
        auto subscription = m_events.subscribe();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "application/x-ndjson",
            [subscription](size_t, httplib::DataSink& sink) {
                auto line = subscription->next(std::chrono::milliseconds(250));
                if (line)
                    return sink.write(line->data(), line->size());
                return sink.is_writable();
            },
            [this, subscription](bool) { m_events.unsubscribe(subscription); });
    });

    m_server->Get(R"(/(?!__).*)", [](const httplib::Request& req, httplib::Response& res) {
        auto asset = assets::lookup(req.path);
        if (!asset) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        res.set_header("Content-Security-Policy", config::content_security_policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::move(asset->body), asset->mime_type);
    });
}

} // namespace shell
