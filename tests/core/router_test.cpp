/*
 * Exercises the command router through its entry points. check_args checks a command's declared
 * arguments against a JSON object and answers an exact message. dispatch looks a command up by
 * exact name, runs its arrival step on the calling thread, then runs the handler and hands the
 * Result to a callback. The call helper turns that callback into a blocking call with a promise.
 * probe_command builds a command that echoes its input, so argument errors can be compared as
 * whole message text. Handler exceptions, failures and missing handlers are checked to come back
 * as error messages.
 */
#include "core/commands.h"
#include "core/router.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>

using testing_support::TestApp;

namespace {

// Blocks until the callback delivers a Result. When dispatch answers false, no command had that
// name and the callback is never called, so this returns the error "unhandled" instead of waiting
// forever.
Result<json> call(const router::Router& router, app::App& app, const std::string& name, json a)
{
    std::promise<Result<json>> answer;
    auto future = answer.get_future();
    bool handled =
        router.dispatch(app, name, std::move(a), [&answer](Result<json> r) { answer.set_value(std::move(r)); });
    if (!handled)
        return fail("unhandled");
    return future.get();
}

router::Command probe_command(std::vector<router::Arg> args)
{
    // The handler returns its arguments unchanged, so only argument checking can make a probe call
    // fail.
    return {"probe", router::Runs::Lane, std::move(args), [](app::App&, const json& a) -> Result<json> { return a; }};
}

} // namespace

TEST(Router, ArgumentErrors)
{
    using T = router::Type;
    // One row per check: the type declared for key v, the arguments sent, and the whole message
    // expected.
    struct Case {
        router::Type type;
        json args;
        std::string error; // empty: accepted
    };
    // Every refusal starts with this text naming the argument and the command, then gives the
    // reason.
    const std::string prefix = "invalid args `v` for command `probe`: ";
    // Each row passes these choices, but only the OneOf rows use them; the messages list them in
    // this order.
    static constexpr std::string_view choices[] = {"claude-code", "codex", "grok"};
    // The U32 rows pin the range ends: 4294967295 (2^32−1) is accepted, while 4294967296 and -1
    // are refused as bad values and 2.5 and "3" as the wrong type. Optional types accept a missing
    // key or null. Record accepts a map or a sequence. Any accepts null but still needs the key
    // present. Unknown extra keys are ignored.
    const Case cases[] = {
        {T::Text, json::object(), prefix + "command probe missing required key v"},
        {T::Text, {{"v", nullptr}}, prefix + "invalid type: null, expected a string"},
        {T::Text, {{"v", 3}}, prefix + "invalid type: integer `3`, expected a string"},
        {T::U32, {{"v", -1}}, prefix + "invalid value: integer `-1`, expected u32"},
        {T::U32, {{"v", 2.5}}, prefix + "invalid type: floating point `2.5`, expected u32"},
        {T::U32, {{"v", 4294967296ull}}, prefix + "invalid value: integer `4294967296`, expected u32"},
        {T::U32, {{"v", "3"}}, prefix + "invalid type: string \"3\", expected u32"},
        {T::U32, {{"v", 4294967295ull}}, ""},
        {T::U64, {{"v", 18446744073709551615ull}}, ""},
        {T::U64, {{"v", -5}}, prefix + "invalid value: integer `-5`, expected u64"},
        {T::OptText, json::object(), ""},
        {T::OptText, {{"v", nullptr}}, ""},
        {T::OptText, {{"v", false}}, prefix + "invalid type: boolean `false`, expected a string"},
        {T::OptU32, {{"v", nullptr}}, ""},
        {T::OptU32, {{"v", -1}}, prefix + "invalid value: integer `-1`, expected u32"},
        {T::OneOf, {{"v", "grok"}}, ""},
        {T::OneOf,
         {{"v", "Codex"}},
         prefix
             + "unknown variant `Codex`, expected one of `claude-code`, "
               "`codex`, `grok`"},
        {T::OneOf,
         {{"v", 1}},
         prefix
             + "invalid type: integer `1`, expected one of `claude-code`, "
               "`codex`, `grok`"},
        {T::Object, {{"v", json::array()}}, prefix + "invalid type: sequence, expected a map"},
        {T::ObjectList, {{"v", json::array({1})}}, prefix + "invalid type: integer `1`, expected a map"},
        {T::ObjectList,
         {{"v", json::array({json::array({"a", "b"})})}},
         prefix + "invalid type: sequence, expected a map"},
        {T::Record, {{"v", json::array({"a", "b"})}}, ""},
        {T::Record, {{"v", "a"}}, prefix + "invalid type: string \"a\", expected a map or a sequence"},
        {T::RecordList, {{"v", json::array({json::object(), json::array({"a", "b"})})}}, ""},
        {T::RecordList, {{"v", json::object()}}, prefix + "invalid type: map, expected a sequence"},
        {T::RecordList, {{"v", json::array({nullptr})}}, prefix + "invalid type: null, expected a map or a sequence"},
        {T::Any, {{"v", nullptr}}, ""},
        {T::Any, json::object(), prefix + "command probe missing required key v"},
        {T::Text, {{"v", "ok"}, {"extra", 1}}, ""},
    };
    // value_or turns a passing check, which has no message, into the empty string the accepted
    // rows expect; the dumped arguments name the failing row.
    for (const auto& c : cases) {
        auto error = router::check_args(probe_command({{"v", c.type, choices}}), c.args);
        EXPECT_EQ(error.value_or(""), c.error) << c.args.dump();
    }
}

TEST(Router, FirstBadArgumentInDecodeOrderWinsAndNothingRuns)
{
    TestApp t;
    bool ran = false;
    // The handler only records that it ran; a is declared before b, so a is checked first.
    router::Table table{{"two",
                         router::Runs::Thread,
                         {{"a", router::Type::Text}, {"b", router::Type::U32}},
                         [&ran](app::App&, const json&) -> Result<json> {
                             ran = true;
                             return json(nullptr);
                         }}};
    router::Router router(table);
    // b = -1 is out of range as well, but the message names the missing a, the first argument in
    // declared order.
    auto answer = call(router, t.app(), "two", {{"b", -1}});
    EXPECT_EQ(answer.error(), "invalid args `a` for command `two`: command two missing required key a");
    // A refused call must never reach the handler.
    EXPECT_FALSE(ran);
}

// A cancel, or a run that a later cancel must find, acts on the thread its
// request arrived on, before a thread of its own is even asked for;
// arguments it refuses do nothing there.
TEST(Router, ArrivalStepsRunOnTheArrivingThreadBeforeTheCommandsOwn)
{
    // Both AtOnce and Thread commands must run the arrival step on the caller's thread; the trace
    // records which mode failed.
    for (auto runs : {router::Runs::AtOnce, router::Runs::Thread}) {
        SCOPED_TRACE(static_cast<int>(runs));
        TestApp t;
        // Atomic because the handler reads it on another thread.
        std::atomic<int> acts = 0;
        std::thread::id arrived, ran;
        bool acted_before_running = false;
        router::Table table{{"act",
                             runs,
                             {{"id", router::Type::Text}},
                             [&](app::App&, const json&) -> Result<json> {
                                 ran = std::this_thread::get_id();
                                 // True only if the arrival step ran exactly once before the
                                 // handler started.
                                 acted_before_running = acts == 1;
                                 return json(nullptr);
                             },
                             [&](const json& a) {
                                 arrived = std::this_thread::get_id();
                                 EXPECT_EQ(a.at("id"), "x");
                                 ++acts;
                             }}};
        router::Router router(table);
        ASSERT_TRUE(call(router, t.app(), "act", {{"id", "x"}}));
        // Holds for both modes: the arrival step ran on this test thread and the handler did not.
        EXPECT_EQ(arrived, std::this_thread::get_id());
        EXPECT_NE(ran, std::this_thread::get_id());
        EXPECT_TRUE(acted_before_running);

        // A refused argument stops the call before the arrival step, so the count stays at 1 from
        // the first call.
        EXPECT_EQ(call(router, t.app(), "act", {{"id", 1}}).error(),
                  "invalid args `id` for command `act`: invalid type: integer `1`, expected a string");
        EXPECT_EQ(acts, 1);
    }
}

TEST(Router, NamesMatchExactly)
{
    TestApp t;
    router::Router router(core::commands());
    // Wrong case, surrounding spaces, a prefix and the empty name all miss; the callback fails the
    // test if it is ever called for an unmatched name.
    for (const char* name : {"List_projects", " list_projects", "list_projects ", "list", ""})
        EXPECT_FALSE(router.dispatch(t.app(), name, json::object(), [](Result<json>) { FAIL(); })) << name;
    EXPECT_EQ(router::unknown_command("nope"), "unknown command `nope`");
    // A name of any size is echoed cut, and never inside a character.
    const std::string x64(64, 'x');
    // A name of exactly 64 bytes is echoed whole.
    EXPECT_EQ(router::unknown_command(x64), "unknown command `" + x64 + "`");
    // The second name has 63 x's, then the two-byte é that would cross byte 64. The cut therefore
    // drops é entirely and adds an ellipsis. The megabyte tail shows the input length does not
    // matter.
    EXPECT_EQ(router::unknown_command(x64.substr(1) + "é" + std::string(1 << 20, 'y')),
              "unknown command `" + x64.substr(1) + "…`");
}

TEST(Router, FailuresOfHandlersBecomeMessages)
{
    TestApp t;
    // Three ways to fail: throwing, returning a failure, and having no handler at all (the empty
    // {}).
    router::Table table{
        {"throws",
         router::Runs::Thread,
         {},
         [](app::App&, const json&) -> Result<json> { throw std::runtime_error("disk on fire"); }},
        {"fails",
         router::Runs::Lane,
         {},
         [](app::App&, const json&) -> Result<json> { return fail("Couldn't do it."); }},
        {"later", router::Runs::Lane, {}, {}},
    };
    router::Router router(table);
    // The exception's what() text becomes the error.
    EXPECT_EQ(call(router, t.app(), "throws", json::object()).error(), "disk on fire");
    EXPECT_EQ(call(router, t.app(), "fails", json::object()).error(), "Couldn't do it.");
    // A listed command without a handler still counts as handled, and answers not_available's
    // message.
    EXPECT_EQ(call(router, t.app(), "later", json::object()).error(), router::not_available("later"));
}

TEST(Router, RestartAsksTheShell)
{
    TestApp t;
    router::Router router(core::commands());
    (void)call(router, t.app(), "restart_app", json::object());
    EXPECT_TRUE(t.restarted());
}
