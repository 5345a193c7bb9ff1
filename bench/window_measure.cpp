// The window's side of the window bench: the real window and page, plus two
// rows and the same script bare_webkit runs, so both print the same lines;
// the window adds "answer_ms", when its first command was answered, and,
// with BENCH_SHOTS_PROJECT naming a project with screenshots in the data
// folder, "shots_ms", the median list_shots as the page receives it.
//
//   BENCH_T0=<epoch seconds with fraction> window_measure TRIPS IDLE_SECONDS
#include "shell/gtk_window.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double g_t0 = 0;

// Text of `size` bytes in the base64 alphabet: nothing in it needs escaping.
std::string bench_blob(uint64_t size)
{
    static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, 'A');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = alphabet[i % alphabet.size()];
    return text;
}
unsigned g_idle_seconds = 5;

} // namespace

// The shell hands every answer to WebKit through this call. The executable's
// own definition wins over the library's, so the bench sees when the first
// command was answered, whichever the page sent first, and passes it on.
extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value)
{
    using Fn = void (*)(WebKitScriptMessageReply*, JSCValue*);
    static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
    static bool answered = false;
    if (!answered) {
        answered = true;
        std::printf("answer_ms=%.1f\n", (now_seconds() - g_t0) * 1000.0);
        std::fflush(stdout);
    }
    next(reply, value);
}

int main(int argc, char** argv)
{
    const char* t0 = std::getenv("BENCH_T0");
    g_t0 = t0 ? std::strtod(t0, nullptr) : now_seconds();
    const unsigned trips = argc > 1 ? unsigned(std::atoi(argv[1])) : 1000;
    g_idle_seconds = argc > 2 ? unsigned(std::atoi(argv[2])) : 5;

    using R = router::Runs;
    using T = router::Type;
    router::Table rows = {
        {"__bench_mark",
         R::Lane,
         {{"text", T::Text}},
         [](app::App&, const json& a) -> Result<json> {
             const std::string text = args::text(a, "text");
             if (text == "start")
                 std::printf("start_ms=%.1f\n", (now_seconds() - g_t0) * 1000.0);
             else
                 std::printf("%s\n", text.c_str());
             std::fflush(stdout);
             if (text.starts_with("trip_us="))
                 g_timeout_add_seconds(
                     g_idle_seconds,
                     [](gpointer) -> gboolean {
                         std::printf("idle\n");
                         std::fflush(stdout);
                         return G_SOURCE_REMOVE;
                     },
                     nullptr);
             return json(nullptr);
         }},
        {"__bench_echo",
         R::Lane,
         {{"value", T::Any}},
         [](app::App&, const json& a) -> Result<json> { return a.at("value"); }},
        // A large answer to a small request: `size` bytes of base64-like text.
        {"__bench_blob",
         R::Lane,
         {{"size", T::U64}},
         [](app::App&, const json& a) -> Result<json> { return json(bench_blob(args::u64(a, "size"))); }},
    };
    const char* shots_project = std::getenv("BENCH_SHOTS_PROJECT");
    const std::string shots = shots_project ? shots_project : "";
    const std::string n = std::to_string(trips);
    const std::string script =
        "(async () => {"
        "  const post = async (b) => JSON.parse(await window.webkit.messageHandlers.tallox.postMessage(JSON.stringify(b)));"
        "  await post({ cmd: '__bench_mark', args: { text: 'start' } });"
        // The page's own marks around mount(): navigation to drawn, and the
        // part of it spent in the first draw's work.
        "  const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? 0;"
        "  const mounted = mark('tallox-mounted');"
        "  await post({ cmd: '__bench_mark', args: { text: 'mount_ms=' + mounted.toFixed(1) } });"
        "  await post({ cmd: '__bench_mark', args: { text: 'mount_work_ms=' + (mounted - mark('tallox-mount-start')).toFixed(1) } });"
        "  const payload = 'x'.repeat(100);"
        "  const t0 = performance.now();"
        "  for (let i = 0; i < "
        + n
        + "; i++) await post({ cmd: '__bench_echo', args: { value: payload } });"
          "  const us = ((performance.now() - t0) * 1000 / Math.max(1, "
        + n
        + ")).toFixed(1);"
          "  await post({ cmd: '__bench_mark', args: { text: 'trip_us=' + us } });"
          // Large answers once the page has settled and its idle memory was read.
          "  await new Promise((r) => setTimeout(r, "
        + std::to_string(g_idle_seconds * 1000 + 1000)
        + "));"
          "  const big = async (n) => { const t = performance.now();"
          "    for (let i = 0; i < n; i++) await post({ cmd: '__bench_blob', args: { size: 1048576 } });"
          "    return (performance.now() - t) * 1000 / n; };"
          "  await big(2);"
          "  await post({ cmd: '__bench_mark', args: { text: 'big_us=' + (await big(10)).toFixed(1) } });"
          "  const shots = '"
        + shots
        + "';"
          "  if (shots) {"
          "    const list = () => post({ cmd: 'list_shots', args: { projectId: shots } });"
          "    await list();"
          "    const times = [];"
          "    for (let i = 0; i < 5; i++) { const t = performance.now(); const r = await list();"
          "      if (!r.ok || r.value.length === 0) throw new Error('list_shots failed');"
          "      times.push(performance.now() - t); }"
          "    times.sort((a, b) => a - b);"
          "    await post({ cmd: '__bench_mark', args: { text: 'shots_ms=' + times[2].toFixed(1) } });"
          "  }"
          "  await post({ cmd: '__bench_mark', args: { text: 'big_done' } });"
          "})();";
    return shell::run_window(std::move(rows), script);
}
