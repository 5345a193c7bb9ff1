/*
 * Builds the table of test-only commands that the headless and window test programs serve, along
 * with update settings taken from the environment and a script for the test page. `__test_hold`
 * and `__test_release` share one process-wide `Hold`: a hold blocks on its condition variable
 * until a release sets the flag. `__test_run` starts a long streamed run under a project key, and
 * `__test_hold_lane` polls `cancel::running` for that key to see the run start and end. Lines
 * meant for a test reading stdout are printed and flushed at once.
 */
#include "test_commands.h"

#include "core/cancel.h"
#include "core/proc.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace test_commands {

namespace {

// Never destroyed: held commands may still wait while the process exits.
struct Hold {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
};
Hold& hold()
{
    // Allocated once and never freed, so a held command still waiting at exit never touches a
    // destroyed mutex. Initialising a function-local static is thread-safe.
    static Hold* h = new Hold;
    return *h;
}

} // namespace

router::Table commands()
{
    using R = router::Runs;
    using T = router::Type;
    return {
        {"__test_emit",
         R::Thread,
         {{"event", T::Text}, {"payload", T::Any}},
         [](app::App& app, const json& a) -> Result<json> {
             // The payload is copied into a fresh json, so the emitted value does not refer into
             // the arguments.
             app.emit(args::text(a, "event"), json(a.at("payload")));
             return json(nullptr);
         }},
        {"__test_echo",
         R::Lane,
         {{"value", T::Any}},
         [](app::App&, json a) -> Result<json> { return std::move(a.at("value")); }},
        {"__test_hold",
         R::Thread,
         {},
         [](app::App&, const json&) -> Result<json> {
             std::unique_lock lock(hold().mutex);
             // The predicate covers a release that came before this wait and any spurious wakeup.
             // After 60 seconds the call answers null as if released. The flag is never reset, so
             // once released, every later hold returns at once.
             hold().released_cv.wait_for(lock, std::chrono::seconds(60), [] { return hold().released; });
             return json(nullptr);
         }},
        {"__test_release",
         R::Lane,
         {},
         [](app::App&, const json&) -> Result<json> {
             {
                 // The flag is set under the mutex, so a waiter between its predicate check and
                 // its sleep cannot miss the notify that follows.
                 std::lock_guard lock(hold().mutex);
                 hold().released = true;
             }
             hold().released_cv.notify_all();
             return json(nullptr);
         }},
        {"__test_run",
         R::Thread,
         {{"projectId", T::Text}},
         [](app::App&, const json& a) -> Result<json> {
             // The key ties the run to the project id, which is what Stop and `cancel::running`
             // look it up by. The sink drops each progress report.
             auto reporter = std::make_shared<progress::Reporter>();
             reporter->key = args::text(a, "projectId");
             reporter->sink = [](const progress::Progress&) {};
             // `sleep 600` lasts ten minutes unless something ends it. TRY passes on the error if
             // the run fails.
             TRY(proc::run_streaming({{"sleep", "600"}, {}, {}}, reporter, proc::passthrough));
             return json(nullptr);
         }},
        {"__test_hold_lane",
         R::Lane,
         {{"projectId", T::Text}},
         [](app::App&, const json& a) -> Result<json> {
             // Holds the lane from the moment the project's run is up until
             // it has ended, or until a bound that only keeps a broken Stop
             // from hanging the test; answers which came first.
             const std::string id = args::text(a, "projectId");
             auto wait_for = [&](bool running) {
                 const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 // For `wait_for(true)` this loops while no run is listed for the id; for
                 // `wait_for(false)`, while one still is. Each check sleeps 10 ms, so a run that
                 // starts after 30 ms ends the first wait after about four checks.
                 while (cancel::running(id).empty() == running) {
                     if (std::chrono::steady_clock::now() > give_up)
                         return false;
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 }
                 return true;
             };
             const bool started = wait_for(true);
             std::printf(started ? "LANE HELD\n" : "NO RUN\n");
             std::fflush(stdout);
             if (!started)
                 return fail("the run never started");
             return json(wait_for(false) ? "run ended" : "run still running");
         }},
        {"__test_report",
         R::Lane,
         {{"text", T::Text}},
         [](app::App&, const json& a) -> Result<json> {
             // Passed through "%s", so a `%` in the text prints as is.
             std::printf("%s\n", args::text(a, "text").c_str());
             std::fflush(stdout);
             return json(nullptr);
         }},
    };
}

update::Settings update_settings()
{
    // An unset variable reads as the empty string.
    auto read = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    return update::Settings{read("TALLOX_TEST_UPDATE_ENDPOINT"), read("TALLOX_TEST_UPDATE_PUBKEY"), true};
}

// The script waits up to 200 × 50 ms for the root element to gain children. It then wraps any
// existing event hook so events are both recorded and passed on. It sends echo, unknown-command
// and URL messages as JSON text and as objects, and reports each answer through `__test_report`.
const char* const window_probe_script = R"JS(
(async () => {
  // The page posts JSON text and reads text back; an object is answered in kind.
  const handler = window.webkit.messageHandlers.tallox;
  const post = async (body) => JSON.parse(await handler.postMessage(JSON.stringify(body)));
  const report = (text) => post({ cmd: '__test_report', args: { text } });
  try {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const root = () => document.getElementById('root');
    for (let i = 0; i < 200 && !(root() && root().childElementCount > 0); i++) await sleep(50);
    const seen = [];
    const previous = window.__tallox_event;
    window.__tallox_event = (name, payload) => {
      seen.push(name + ':' + JSON.stringify(payload));
      if (previous) previous(name, payload);
    };
    const echo = await post({ cmd: '__test_echo', args: { value: 'pong' } });
    const unknown = await handler.postMessage({ cmd: 'nope', args: {} });
    const value = { b: [1, -2.5, 'é', true], a: null, n: 18446744073709551615 };
    const object = await handler.postMessage({ cmd: '__test_echo', args: { value } });
    const text = await post({ cmd: '__test_echo', args: { value: { ...value, s: 'q"\\\n\u0001😀' } } });
    const opened = await post({ url: 'file:///etc/passwd' });
    await post({ cmd: '__test_emit', args: { event: 'tallox-progress', payload: { n: 1 } } });
    for (let i = 0; i < 100 && seen.length === 0; i++) await sleep(50);
    await report('PAGE ' + document.title + ' ' + (root() && root().childElementCount > 0 ? 'drawn' : 'empty') + ' '
      + ([...document.styleSheets].some((s) => { try { return s.cssRules.length > 0; } catch { return false; } }) ? 'styled' : 'unstyled'));
    await report('ECHO ' + JSON.stringify(echo));
    // An object answered later than its message keeps its values, not
    // necessarily the order of its keys.
    await report('UNKNOWN ' + JSON.stringify({ ok: unknown.ok, error: unknown.error }));
    await report('OBJECT ' + JSON.stringify({ ok: object.ok, value: object.value }));
    await report('TEXT ' + JSON.stringify(text));
    await report('OPEN ' + JSON.stringify(opened));
    await report('EVENTS ' + JSON.stringify(seen));
  } catch (e) {
    await report('ERROR ' + String(e));
  }
})();
)JS";

} // namespace test_commands
