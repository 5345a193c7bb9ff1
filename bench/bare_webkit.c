/* The floor for the window's figures: a bare WebKitGTK page with one reply
 * handler and nothing else, driven by the same script as the window bench.
 *
 *   BENCH_T0=<epoch seconds with fraction> bare_webkit TRIPS IDLE_SECONDS
 *
 * Prints "start_ms=N" when the page's first message arrives (injected at
 * document end, so after DOMContentLoaded's parsing), "trip_us=N" for the mean
 * 100-byte round trip, "idle" once the page has sat idle for IDLE_SECONDS, then
 * "big_us=N" for the mean round trip of a 1 MiB answer and "big_done". */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double g_t0;
static unsigned g_idle_seconds;

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static gboolean report_idle(gpointer data)
{
    (void)data;
    printf("idle\n");
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data)
{
    (void)manager;
    (void)data;
    char* text = jsc_value_to_string(message);
    if (strcmp(text, "start") == 0) {
        printf("start_ms=%.1f\n", (now_seconds() - g_t0) * 1000.0);
        fflush(stdout);
    } else if (strncmp(text, "trip_us=", 8) == 0) {
        printf("%s\n", text);
        fflush(stdout);
        g_timeout_add_seconds(g_idle_seconds, report_idle, NULL);
    } else if (strncmp(text, "big_", 4) == 0) {
        printf("%s\n", text);
        fflush(stdout);
    }
    JSCValue* answer = NULL;
    if (strcmp(text, "blob") == 0) {
        /* A large answer to a small message: 1 MiB of base64-like text, or
         * BENCH_BLOB bytes (to see what WebKit alone takes for a size). */
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* wanted = getenv("BENCH_BLOB");
        const size_t size = wanted ? (size_t)strtoull(wanted, NULL, 10) : 1048576;
        char* blob = g_malloc(size + 1);
        for (size_t i = 0; i < size; i++)
            blob[i] = alphabet[i % 64];
        blob[size] = 0;
        answer = jsc_value_new_string(jsc_value_get_context(message), blob);
        g_free(blob);
    } else {
        answer = jsc_value_new_string(jsc_value_get_context(message), text);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_free(text);
    return TRUE;
}

static void serve(WebKitURISchemeRequest* request, gpointer data)
{
    (void)data;
    static const char page[] = "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
                               "<body><div id=\"root\">bare</div></body></html>";
    GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
    g_object_unref(stream);
}

int main(int argc, char** argv)
{
    const char* t0 = getenv("BENCH_T0");
    g_t0 = t0 ? strtod(t0, NULL) : now_seconds();
    unsigned trips = argc > 1 ? (unsigned)atoi(argv[1]) : 1000;
    g_idle_seconds = argc > 2 ? (unsigned)atoi(argv[2]) : 5;
    gtk_init(NULL, NULL);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
    char script[2048];
    snprintf(script, sizeof script,
             "(async () => {"
             "  const post = (b) => window.webkit.messageHandlers.bench.postMessage(b);"
             "  await post('start');"
             "  const payload = 'x'.repeat(100);"
             "  const t0 = performance.now();"
             "  for (let i = 0; i < %u; i++) await post(payload);"
             "  await post('trip_us=' + ((performance.now() - t0) * 1000 / %u).toFixed(1));"
             "  await new Promise((r) => setTimeout(r, %u));"
             "  const big = async (n) => { const t = performance.now();"
             "    for (let i = 0; i < n; i++) await post('blob');"
             "    return (performance.now() - t) * 1000 / n; };"
             "  await big(2);"
             "  await post('big_us=' + (await big(10)).toFixed(1));"
             "  await post('big_done');"
             "})();",
             trips, trips ? trips : 1, g_idle_seconds * 1000 + 1000);
    WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);

    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(view, "bench://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
