#include "shell/gtk_window.h"

#include "config/app_config.h"
#include "core/core_texts.h"
#include "platform/kept_memory.h"
#include "platform/serial_queue.h"
#include "platform/tasks.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/link_opener.h"
#include "shell/startup.h"
#include "shell/update_task.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace shell {

namespace {

constexpr std::string_view page_origin = "tallox://localhost/";

// Main-thread state of the one window.
struct Window {
    WebKitWebView* view = nullptr;
    router::Router* router = nullptr;
    app::App* app = nullptr;
    // The page's requests are read here, in arrival order, so reading a
    // large one never freezes the window, and a command off the lane (Stop)
    // waits for no command on it. Made with the window, stopped first.
    std::unique_ptr<tasks::SerialQueue> reader;
    // The lane's commands run here, one at a time in arrival order: one that
    // waits on a lock or a slow server must not freeze the window. Links are
    // opened here too. Made with the window, stopped before the backend goes.
    std::unique_ptr<tasks::SerialQueue> lane;

    std::mutex events_mutex;
    std::deque<std::string> pending_events; // scripts to run, guarded by events_mutex
};

Window g_window;

bool from_own_page(WebKitWebView* view)
{
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(page_origin);
}

// ---- page assets ----------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets::lookup(path ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(asset->body));
    GBytes* data = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(data));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Setting headers replaces what set_content_type gave, so the type goes here
    // too.
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", config::content_security_policy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

// ---- the bridge -----------------------------------------------------------

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string body;
    bool as_text; // the page sent text, so it reads the answer as text
    // The answers' budget the body holds, until the page has it.
    answer_budget::Share share;
};

gboolean deliver_reply(gpointer data)
{
    auto* pending = static_cast<PendingReply*>(data);
    JSCValue* value = nullptr;
    if (pending->as_text) {
        // The text as it was written, its length known: no copy on this side.
        GBytes* text = g_bytes_new_static(pending->body.data(), pending->body.size());
        value = jsc_value_new_string_from_bytes(pending->context, text);
        g_bytes_unref(text);
    } else {
        value = jsc_value_new_from_json(pending->context, pending->body.c_str());
    }
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Answers on the main thread whichever thread the command finished on.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope, bool as_text,
            answer_budget::Share share = {})
{
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
                                     std::move(envelope), as_text, std::move(share)};
    g_main_context_invoke(nullptr, deliver_reply, pending);
}

// The page's reply, held until the command answers.
struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool as_text;

    HeldReply(WebKitScriptMessageReply* r, JSCContext* c, bool text)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(c))),
          as_text(text)
    {
    }
    ~HeldReply()
    {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    JSCContext* context = jsc_value_get_context(message);
    // The page sends its request as JSON text: a string crosses from the web
    // process without the structured copy an object takes, both ways.
    const bool as_text = jsc_value_is_string(message);
    if (!from_own_page(g_window.view)) {
        answer(reply, context, bridge::envelope(fail("forbidden")), as_text);
        return TRUE;
    }
    // The text is taken here, as the context belongs to this thread; it is
    // read elsewhere.
    std::shared_ptr<char> text(as_text ? jsc_value_to_string(message) : jsc_value_to_json(message, 0), g_free);
    auto held = std::make_shared<HeldReply>(reply, context, as_text);
    // Only the start is looked at: the route, not a reading of the request.
    constexpr std::string_view open_route = R"({"url":)";
    if (text && std::strncmp(text.get(), open_route.data(), open_route.size()) == 0) {
        // Opening a link runs a program: on a thread of its own, never on
        // the lane, as the loopback shell does.
        bool queued = g_window.app->tasks.spawn(
            [text, held] { answer(held->reply, held->context, bridge::open(text.get()), held->as_text); });
        if (!queued)
            answer(reply, context, bridge::envelope(fail(std::string(core::texts::app_closing))), as_text);
        return TRUE;
    }
    bool queued = g_window.reader->push([text, held] {
        Result<json> body = bridge::parse_json(text ? text.get() : "");
        bridge::call(
            *g_window.router, *g_window.app, std::move(body),
            [](std::function<void()> job) { return g_window.lane->push_or_run(std::move(job)); },
            [held](bridge::Outcome, bridge::Envelope envelope) {
                // Made whole here, on the thread that answered, not the window's.
                auto share = envelope.take_share();
                answer(held->reply, held->context, std::move(envelope).text(), held->as_text, std::move(share));
            });
    });
    if (!queued)
        answer(reply, context, bridge::envelope(fail(std::string(core::texts::app_closing))), as_text);
    return TRUE;
}

// ---- events ---------------------------------------------------------------

gboolean flush_events(gpointer)
{
    std::deque<std::string> scripts;
    {
        std::lock_guard lock(g_window.events_mutex);
        scripts.swap(g_window.pending_events);
    }
    for (const auto& script : scripts)
        webkit_web_view_evaluate_javascript(g_window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    return G_SOURCE_REMOVE;
}

void emit_event(const std::string& event, const json& payload)
{
    std::string script = "window.__tallox_event && window.__tallox_event(" + json(event).dump() + ", "
        + payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
    bool schedule;
    {
        std::lock_guard lock(g_window.events_mutex);
        schedule = g_window.pending_events.empty();
        g_window.pending_events.push_back(std::move(script));
    }
    if (schedule)
        g_idle_add(flush_events, nullptr);
}

// ---- navigation -----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && address.starts_with(page_origin)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The window never leaves its page; a clicked web link goes to the browser.
    // Opening runs a program, so it waits on a thread of its own, not here
    // and not on the lane.
    if (webkit_navigation_action_is_user_gesture(action) && allowed_link(address))
        (void)g_window.app->tasks.spawn([link = std::string(address)] { (void)open_link(link); });
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

} // namespace

int run_window(router::Table extra, std::string user_script, update::Settings update)
{
    startup::prepare_environment();
    kept_memory::Releaser releaser(std::chrono::seconds(5));
    std::signal(SIGPIPE, SIG_IGN);
    // Without a display there is no window to run: say so and end with the
    // status start-up uses for a shell that cannot run.
    GError* error = nullptr;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "tallox: the application could not run: %s\n",
                     error ? error->message : "cannot open the display");
        if (error)
            g_error_free(error);
        return 101;
    }
    auto context = startup::build_context();

    startup::Backend backend(emit_event, std::move(extra));
    app::App& app = backend.app;
    g_window.router = &backend.router;
    g_window.app = &app;
    g_window.lane = std::make_unique<tasks::SerialQueue>();
    g_window.reader = std::make_unique<tasks::SerialQueue>();

    // Local storage and caches persist under the application data folder;
    // without one they live in memory, never under the working directory.
    std::string data = (app.data_dir / "webview").string();
    std::string cache = (app.data_dir / "webview-cache").string();
    WebKitWebsiteDataManager* manager = app.data_dir.empty()
        ? webkit_website_data_manager_new_ephemeral()
        : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                          nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(web_context, "tallox", serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tallox");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::tallox", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tallox", nullptr);
    if (!user_script.empty()) {
        WebKitUserScript* script = webkit_user_script_new(user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_window.view = view;
    // Composited layers under software GL cost about 100 MB at idle and keep GL
    // threads busy; the page draws the same without them.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), context.window.title);
    gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
    GdkGeometry hints{};
    hints.min_width = context.window.min_width;
    hints.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    std::string start = std::string(page_origin) + context.window.page;
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(window);
    // The window exists before the update starts, so it never delays it.
    start_update(app, std::move(update));
    gtk_main();
    // Runs end and their threads are joined before the window they answer
    // goes; transfers and waits on any thread give up first.
    tasks::close_process();
    // The reader hands work to the lane, so it stops first.
    g_window.reader->stop();
    g_window.lane->stop();
    app.shutdown();
    return 0;
}

} // namespace shell
