#include "shell/bridge.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Both shells hand the page's requests to commands through this one call:
// what it answers, and which commands wait their turn on the lane.
TEST(BridgeCall, AnswersEachRequestOnceAndQueuesOnlySyncCommands)
{
    enum class LaneTakes { Work, Nothing };
    struct Case {
        const char* what;
        std::string text;
        LaneTakes lane;
        size_t queued; // jobs the lane was handed
        bridge::Outcome outcome;
        std::string envelope;
    };
    const Case cases[] = {
        {"sync, on the lane", R"({"cmd":"sync"})", LaneTakes::Work, 1, bridge::Outcome::Answered,
         R"({"ok":true,"value":"sync ran"})"},
        {"async, from its own thread", R"({"cmd":"async","args":{}})", LaneTakes::Work, 0, bridge::Outcome::Answered,
         R"({"ok":true,"value":"async ran"})"},
        {"unknown name", R"({"cmd":"nope"})", LaneTakes::Work, 0, bridge::Outcome::Answered,
         R"({"ok":false,"error":"unknown command `nope`"})"},
        {"no command", R"([1])", LaneTakes::Work, 0, bridge::Outcome::Unreadable,
         R"({"ok":false,"error":"invalid request: expected {\"cmd\": NAME, \"args\": {…}}"})"},
        {"lane closed", R"({"cmd":"sync"})", LaneTakes::Nothing, 0, bridge::Outcome::Closing,
         R"({"ok":false,"error":"the application is closing"})"},
    };
    testing_support::TestApp app;
    const router::Router router(router::Table{
        {"sync", router::Runs::Lane, {}, [](app::App&, const json&) -> Result<json> { return json("sync ran"); }},
        {"async", router::Runs::Thread, {}, [](app::App&, const json&) -> Result<json> { return json("async ran"); }},
    });
    for (const Case& c : cases) {
        std::vector<std::function<void()>> queued;
        std::promise<std::pair<bridge::Outcome, std::string>> answered;
        auto answer = answered.get_future();
        bridge::call(
            router, app.app(), bridge::parse_json(c.text),
            [&](std::function<void()> job) {
                if (c.lane == LaneTakes::Nothing)
                    return false;
                queued.push_back(std::move(job));
                return true;
            },
            [&answered](bridge::Outcome outcome, bridge::Envelope envelope) {
                answered.set_value({outcome, std::move(envelope).text()});
            });
        EXPECT_EQ(queued.size(), c.queued) << c.what;
        for (auto& job : queued)
            job();
        auto [outcome, envelope] = answer.get();
        EXPECT_EQ(outcome, c.outcome) << c.what;
        EXPECT_EQ(envelope, c.envelope) << c.what;
    }
}

// Text that is no JSON at all is refused with what the reader found wrong.
TEST(BridgeCall, RefusesTextThatIsNoJson)
{
    testing_support::TestApp app;
    const router::Router router(router::Table{});
    std::string answer;
    bridge::call(
        router, app.app(), bridge::parse_json("{\"cmd\":"), [](std::function<void()>) { return true; },
        [&](bridge::Outcome outcome, bridge::Envelope envelope) {
            EXPECT_EQ(outcome, bridge::Outcome::Unreadable);
            answer = std::move(envelope).text();
        });
    EXPECT_TRUE(answer.starts_with(R"({"ok":false,"error":"invalid request: )")) << answer;
}

// Both shells open a link from one shape of request, `{"url": ADDRESS}`.
TEST(BridgeOpen, ReadsOnlyTheOneShapeAndLeavesRefusalsToTheOpener)
{
    const std::string bad_request = R"({"ok":false,"error":"invalid request: expected {\"url\": ADDRESS}"})";
    const std::string refused = R"({"ok":false,"error":"Only web, mail and phone links can be opened."})";
    const std::pair<const char*, std::string> cases[] = {
        {R"({"open":"https://example.com"})", bad_request}, {R"({"url":5})", bad_request},
        {R"(["https://example.com"])", bad_request},        {R"({"url":)", bad_request},
        {R"({"url":"file:///etc/passwd"})", refused},       {R"({"url":"ftp://example.com"})", refused},
    };
    for (const auto& [text, envelope] : cases)
        EXPECT_EQ(bridge::open(text), envelope) << text;
}

// A command that answers with pictures keeps its share of the answers'
// budget for the answer: the envelope made of it holds the share until it
// goes (a shell keeps it until sent), and without a shell to take it the
// router gives it back as soon as the command has answered.
TEST(BridgeCall, AnAnswersShareLivesAsLongAsItsEnvelope)
{
    testing_support::TestApp app;
    // A budget of its own: no other test's answer counts in it.
    answer_budget::Budget budget(1 << 20);
    const router::Router router(
        router::Table{{"picture", router::Runs::Lane, {}, [&budget](app::App&, const json&) -> Result<json> {
                           auto share = budget.take(1000);
                           if (!share)
                               return fail(share.error());
                           answer_budget::keep_until_sent(std::move(*share));
                           return json("picture");
                       }}});
    std::optional<bridge::Envelope> sent;
    bridge::call(
        router, app.app(), bridge::parse_json(R"({"cmd":"picture"})"),
        [](std::function<void()> job) {
            job();
            return true;
        },
        [&](bridge::Outcome, bridge::Envelope envelope) { sent = std::move(envelope); });
    ASSERT_TRUE(sent);
    EXPECT_EQ(budget.in_use(), 1000u);
    sent.reset();
    EXPECT_EQ(budget.in_use(), 0u);

    bool answered = false;
    EXPECT_TRUE(router.dispatch(app.app(), "picture", json::object(), [&](Result<json>) { answered = true; }));
    EXPECT_TRUE(answered);
    EXPECT_EQ(budget.in_use(), 0u);
}
