/*
 * Tests the caption_shot and caption_all commands against a scripted ai:vision fake in Env. Each
 * test makes a project with PNG screenshots and maybe a captions.json, runs a command, then checks
 * the answer, the captions file and the requests sent. A caption is written only for a shot that
 * still exists when its reply comes. The file is merged with its contents at that moment, so edits
 * made during a long wait survive. Any failure leaves captions.json byte for byte as it was.
 */
#include "marketing/screenshots.h"

#include "marketing_env.h"
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// This wraps text in the reply shape the vision commands read, a "text" field under "json".
json answer(const std::string& text)
{
    return {{"json", {{"text", text}}}};
}

const json oops = {{"status", 500}, {"raw", "oops"}};

// A project with PNG screenshots of these names, and these captions stored.
std::string project_with_shots(Env& env, const std::vector<std::string>& names, const std::string& captions = "")
{
    // Each shot is a small 60×120 PNG.
    auto id = env.project("Run Log");
    for (const auto& name : names)
        write_file(env.shots(id) / name, marketing_test::png(60, 120));
    if (!captions.empty())
        write_file(env.shots(id) / "captions.json", captions);
    return id;
}

// Until the fake has seen `count` AI requests, or the command has answered.
void await_requests(const Env& env, size_t count, const std::future<Result<json>>& running)
{
    // The loop checks every 10 ms and also stops once the command has answered, so a command that
    // fails before sending every request cannot hang the test.
    while (env.ai_requests().size() < count
           && running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        ;
}

} // namespace

// The 1320×2868 shot is expected to arrive as 414×900: 1320 × 900 / 2868 is about 414.2. Quotes
// and the final period are removed from the caption, and the stored description is trimmed. The
// existing b.png caption is kept. No temporary file starting with "tallox-vision" may remain.
TEST(CaptionShot, SendsTheReducedShotWithItsPromptAndStoresTheCleanCaption)
{
    Env env;
    env.serve_ai({{"ai:vision", {answer("\"Track every run.\"")}}});
    auto id = env.project("Run Log");
    write_file(env.shots(id) / "a.png", marketing_test::png(1320, 2868));
    write_file(env.shots(id) / "captions.json", R"({"b.png":"Kept"})");
    write_file(env.workspace(id).parent_path() / "aso.json",
               R"({"title":"","subtitle":"","description":"  Logs your runs. ","promotional":"","keywords":""})");

    EXPECT_EQ(env.call("caption_shot", {{"projectId", id}, {"name", "a.png"}}).value(), "Track every run");
    EXPECT_EQ(read_file(env.shots(id) / "captions.json"), R"({"a.png":"Track every run","b.png":"Kept"})");

    auto sent = env.ai_requests();
    ASSERT_EQ(sent.size(), 1u);
    auto body = json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body["kind"], "vision");
    EXPECT_EQ(body["mimeType"], "image/png");
    EXPECT_EQ(body["prompt"], screenshots::caption_prompt("Run Log", "Logs your runs."));
    auto image = base64::decode(body["image"].get<std::string>());
    ASSERT_TRUE(image);
    EXPECT_EQ(screenshots::png_size(*image), std::pair(414u, 900u));
    for (const auto& entry : std::filesystem::directory_iterator(env.tmp()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tallox-vision")) << entry.path();
}

TEST(CaptionShot, AFailureStoresNothing)
{
    const std::string stored = R"({"a.png":"Old caption"})";
    struct Case {
        const char* name;
        json script;
        bool signed_in;
        std::string error;
        size_t requests;
    };
    // A server error, an empty quoted caption and a reply without a text field each send one
    // request. Being signed out, a missing shot and a name with a path part are refused before
    // anything is sent.
    const Case cases[] = {
        {"a.png", {{"ai:vision", {oops}}}, true, "Generation failed (500): oops", 1},
        {"a.png", {{"ai:vision", {answer(" \"\" ")}}}, true, "No caption was returned \u2014 try again.", 1},
        {"a.png",
         {{"ai:vision", {{{"json", {{"caption", "x"}}}}}}},
         true,
         "No caption was returned \u2014 try again.",
         1},
        {"a.png", json::object(), false, "Please sign in to use AI generation.", 0},
        {"missing.png", json::object(), true, "Screenshot not found.", 0},
        {"../a.png", json::object(), true, "Invalid name.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Env env;
        env.serve_ai(c.script, c.signed_in);
        auto id = project_with_shots(env, {"a.png"}, stored);
        EXPECT_EQ(env.call("caption_shot", {{"projectId", id}, {"name", c.name}}).error(), c.error);
        EXPECT_EQ(read_file(env.shots(id) / "captions.json"), stored);
        EXPECT_EQ(env.ai_requests().size(), c.requests);
    }
}

// Shots are taken in name order a, b, c, so b.png gets the 500 and keeps "Old b". The answer lists
// only the successes. The entry for z.png, which has no shot, is kept in the file.
TEST(CaptionAll, CaptionsEveryShotInOrderAndSkipsOneThatFails)
{
    Env env;
    env.serve_ai({{"ai:vision", {answer("First."), oops, answer("\"Third\"")}}});
    auto id = project_with_shots(env, {"c.png", "a.png", "b.png"}, R"({"b.png":"Old b","z.png":"Gone"})");

    auto captions = env.call("caption_all", {{"projectId", id}});
    ASSERT_TRUE(captions) << captions.error();
    EXPECT_EQ(captions->dump(), R"([{"name":"a.png","caption":"First"},{"name":"c.png","caption":"Third"}])");
    EXPECT_EQ(read_file(env.shots(id) / "captions.json"),
              R"({"a.png":"First","b.png":"Old b","c.png":"Third","z.png":"Gone"})");
    EXPECT_EQ(env.ai_requests().size(), 3u);
}

// When every shot fails, the answer is a.png's error, the first in name order, not the last one.
TEST(CaptionAll, WhenEveryShotFailsTheFirstFailureIsTheAnswer)
{
    const std::string stored = R"({"a.png":"Old a"})";
    Env env;
    env.serve_ai({{"ai:vision", {answer(""), oops}}});
    auto id = project_with_shots(env, {"a.png", "b.png"}, stored);
    EXPECT_EQ(env.call("caption_all", {{"projectId", id}}).error(), "No caption was returned \u2014 try again.");
    EXPECT_EQ(read_file(env.shots(id) / "captions.json"), stored);
}

TEST(CaptionAll, WithoutShotsAsksForThemAndSendsNothing)
{
    Env env;
    env.serve_ai();
    auto id = env.project();
    EXPECT_EQ(env.call("caption_all", {{"projectId", id}}).error(), "Capture some screenshots first.");
    // A shot whose extension is upper-case .PNG does not count.
    write_file(env.shots(id) / "c.PNG", marketing_test::png(10, 10));
    EXPECT_EQ(env.call("caption_all", {{"projectId", id}}).error(), "Capture some screenshots first.");
    EXPECT_TRUE(env.ai_requests().empty());
}

// The replies go to a, b and c in order, and b fails. While c's reply is held back, a.png is
// deleted and b gets a hand-made caption. When the command writes, a's new caption is dropped, and
// "Old a" is gone with its shot. "Mine" survives because the write merges with the current file.
TEST(CaptionAll, EditsMadeWhileItWaitsKeepTheirEffect)
{
    Env env;
    // The last answer is held back until the edits below are done.
    json held = answer("Third");
    held["delay_ms"] = 2000;
    env.serve_ai({{"ai:vision", {answer("First"), oops, held}}});
    auto id = project_with_shots(env, {"a.png", "b.png", "c.png"}, R"({"a.png":"Old a"})");

    auto running = std::async(std::launch::async, [&] { return env.call("caption_all", {{"projectId", id}}); });
    await_requests(env, 3, running);
    // Three requests sent means a and b are settled and only c's reply is pending.
    ASSERT_EQ(env.ai_requests().size(), 3u);
    ASSERT_TRUE(env.call("delete_screenshot", {{"projectId", id}, {"name", "a.png"}}));
    ASSERT_TRUE(env.call("save_caption", {{"projectId", id}, {"name", "b.png"}, {"caption", "Mine"}}));

    auto captions = running.get();
    ASSERT_TRUE(captions) << captions.error();
    // a.png went while its caption was being made: neither comes back.
    EXPECT_EQ(captions->dump(), R"([{"name":"c.png","caption":"Third"}])");
    EXPECT_EQ(read_file(env.shots(id) / "captions.json"), R"({"b.png":"Mine","c.png":"Third"})");
    EXPECT_FALSE(std::filesystem::exists(env.shots(id) / "a.png"));
}

// The only requested shot is deleted while its reply is held. The command then reports it as not
// found, and the other caption is untouched.
TEST(CaptionShot, AShotDeletedWhileItWaitsGetsNoCaption)
{
    Env env;
    json held = answer("First");
    held["delay_ms"] = 2000;
    env.serve_ai({{"ai:vision", {held}}});
    auto id = project_with_shots(env, {"a.png", "b.png"}, R"({"b.png":"Kept"})");

    auto running = std::async(std::launch::async, [&] {
        return env.call("caption_shot", {{"projectId", id}, {"name", "a.png"}});
    });
    await_requests(env, 1, running);
    ASSERT_EQ(env.ai_requests().size(), 1u);
    ASSERT_TRUE(env.call("delete_screenshot", {{"projectId", id}, {"name", "a.png"}}));

    EXPECT_EQ(running.get().error(), "Screenshot not found.");
    EXPECT_EQ(read_file(env.shots(id) / "captions.json"), R"({"b.png":"Kept"})");
}

// Both commands must report the failed write with the system's text, which mentions a directory.
// The folder standing in the file's place must still be there afterwards.
TEST(Captioning, AFailedWriteOfTheCaptionsIsTheAnswer)
{
    for (const char* command : {"caption_shot", "caption_all"}) {
        SCOPED_TRACE(command);
        Env env;
        env.serve_ai({{"ai:vision", {answer("First")}}});
        auto id = project_with_shots(env, {"a.png"});
        // A folder stands where the file would be renamed to.
        std::filesystem::create_directories(env.shots(id) / "captions.json");
        auto answer = env.call(command, {{"projectId", id}, {"name", "a.png"}});
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("directory"), std::string::npos) << answer.error();
        EXPECT_TRUE(std::filesystem::is_directory(env.shots(id) / "captions.json"));
    }
}
