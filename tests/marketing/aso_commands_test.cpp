/*
 * Tests the App Store copy commands (get_aso, set_aso, generate_aso, keyword_research) and
 * transcribe, run by name through the app's command table. The AsoCommands fixture gives each test
 * a private HOME and keychain folder and two loopback fakes. FakeCloud answers the AI function and
 * web search; a fake App Store program serves fixture search results and logs each request to
 * store.log. serve() restarts both with new scripts and points the app at them through environment
 * variables, and sign_in() stores the seeded session. Tests then check the command's answer, each
 * project's aso.json bytes and what each fake received.
 */
#include "ai_env.h"
#include "cloud/session.h"
#include "command_call.h"
#include "config/app_config.h"
#include "core/project.h"
#include "fake_cloud.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;
using ai_test::text_answer;
namespace stdfs = std::filesystem;

namespace {

const std::string sign_in_message = "Please sign in to use AI generation.";
const std::string no_copy = "The AI service sent back no usable App Store copy — try again.";
const std::string no_keywords = "The AI service sent back no usable keywords — try again.";
// The copy in field order; set_aso given an array of the same five strings writes exactly these
// bytes.
const std::string stored_copy = R"({"title":"T","subtitle":"S","description":"D","promotional":"P","keywords":"K"})";

// Every regular file beneath a folder with its bytes.
std::map<std::string, std::string> files_under(const stdfs::path& root)
{
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, so a snapshot can be taken before any project folder
    // exists.
    if (!stdfs::exists(root))
        return out;
    // Keys are relative to the root, so two snapshots compare equal only when no file was added,
    // removed or rewritten.
    for (const auto& entry : stdfs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            out[stdfs::relative(entry.path(), root).string()] = read_file(entry.path());
    return out;
}

// The projects, the signed-in session and both services: the cloud backend
// (AI function and web search) and the App Store, each a loopback fake.
class AsoCommands : public ::testing::Test {
protected:
    AsoCommands()
        : m_home("HOME", (m_dir / "home").string()),
          m_path("PATH", standins_dir().string() + ":/usr/bin:/bin"),
          m_keychain("TALLOX_KEYCHAIN_DIR", (m_dir / "keychain").string())
    {
        stdfs::create_directories(m_dir / "home");
        // Every test starts with unscripted fakes, so a test that never calls serve() still
        // reaches the fakes.
        serve();
    }

    // Fresh fakes. `cloud` scripts the routes "ai:aso" and "search", `store`
    // the App Store's "search" (see tests/fakes/scripted.h); unscripted the
    // store serves its fixtures.
    void serve(json cloud = json::object(), json store = json::object())
    {
        // A lone answer for a cloud route is wrapped as a one-element array; the store's scripts
        // pass through as given.
        for (auto& [route, answers] : cloud.items())
            if (!answers.is_array())
                answers = json::array({answers});
        // The old variables and fakes go before the new ones are made, so only one pair of fakes
        // runs and each variable has one ScopedEnv.
        m_envs.clear();
        m_cloud.reset();
        m_store.reset();
        m_cloud = std::make_unique<FakeCloud>(json{{"scripts", std::move(cloud)}});
        json config = {{"fixtures", (source_dir() / "tests/fakes/appstore").string()},
                       {"log", (m_dir / "store.log").string()},
                       {"scripts", std::move(store)}};
        // Log lines are appended (see Log in scripted.h), so the old log is removed and
        // store_requests() reads only this fake's requests.
        stdfs::remove(m_dir / "store.log");
        write_file(m_dir / "store.json", config.dump());
        // The App Store fake is a separate program that reads its config from this file; its
        // "fixtures" folder supplies the unscripted search results.
        m_store = std::make_unique<LoopbackFake>("fake_appstore", m_dir / "store.json");
        m_envs.push_back(std::make_unique<ScopedEnv>(config::cloud_base_env, m_cloud->url()));
        m_envs.push_back(std::make_unique<ScopedEnv>(config::appstore_web_env, m_store->url()));
    }

    void sign_in()
    {
        cloud::Session session{seeded_access, seeded_refresh, 0, {"user-1", "ada@example.com", {}}};
        ASSERT_TRUE(cloud::store_session(session));
    }

    std::string project(const std::string& name = "Habit")
    {
        auto p = project::create_project(m_app.app(), name);
        // On failure the test is marked failed and "" comes back, an id every command refuses.
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? p->id : "";
    }
    stdfs::path projects() const { return m_app.data_dir() / "projects"; }
    stdfs::path aso_file(const std::string& id) const { return projects() / id / "aso.json"; }

    Result<json> run(const std::string& name, json args) { return call(m_app.app(), name, std::move(args)); }

    // The App Store's requests, in order.
    std::vector<json> store_requests() const { return testing_support::read_json_lines(m_dir / "store.log"); }
    // The prompt of the one AI request so far.
    std::string prompt() const
    {
        auto requests = m_cloud->requests();
        // The prompt comes from the last request, which must be an AI one; its body was logged as
        // a string, so it is parsed again to reach "prompt".
        EXPECT_EQ(requests.back()["route"], "ai:aso");
        return json::parse(requests.back()["body"].get<std::string>())["prompt"];
    }

    TempDir m_dir;
    ScopedEnv m_home, m_path, m_keychain;
    TestApp m_app;
    std::unique_ptr<FakeCloud> m_cloud;
    std::unique_ptr<LoopbackFake> m_store;
    std::vector<std::unique_ptr<ScopedEnv>> m_envs;
};

} // namespace

TEST_F(AsoCommands, NewProjectAnswersTheEmptyCopyInFieldOrder)
{
    auto id = project();
    auto copy = run("get_aso", {{"projectId", id}});
    ASSERT_TRUE(copy) << copy.error();
    // The five fields come out in a fixed order (title, subtitle, description, promotional,
    // keywords), not sorted.
    EXPECT_EQ(copy->dump(), R"({"title":"","subtitle":"","description":"","promotional":"","keywords":""})");
    // A project folder that is not there reads the same, and nothing appears.
    EXPECT_EQ(*run("get_aso", {{"projectId", "gone-1"}}), *copy);
    EXPECT_FALSE(stdfs::exists(projects() / "gone-1"));
}

TEST_F(AsoCommands, SetStoresTheCopyAsGetAnswersIt)
{
    auto id = project();
    struct Case {
        json aso;
        std::string stored;
    };
    // An object may leave out title and subtitle, which are stored as "", and its extra keys are
    // dropped; an array must give all five strings in field order.
    const Case cases[] = {
        {{{"keywords", "k"}, {"promotional", "p"}, {"description", "d"}, {"extra", 1}},
         R"({"title":"","subtitle":"","description":"d","promotional":"p","keywords":"k"})"},
        {json::array({"T", "S", "D", "P", "K"}), stored_copy},
    };
    for (const auto& c : cases) {
        auto set = run("set_aso", {{"projectId", id}, {"aso", c.aso}});
        ASSERT_TRUE(set) << set.error();
        // set_aso answers null on success.
        EXPECT_EQ(*set, nullptr);
        EXPECT_EQ(read_file(aso_file(id)), c.stored);
        EXPECT_EQ(run("get_aso", {{"projectId", id}})->dump(), c.stored);
    }
}

TEST_F(AsoCommands, SetRefusesAMalformedCopyAndKeepsTheStoredOne)
{
    auto id = project();
    write_file(aso_file(id), stored_copy);
    const std::string prefix = "invalid args `aso` for command `set_aso`: ";
    struct Case {
        json aso;
        std::string error;
    };
    // Description and keywords must be present, every given field must be a string, and a bare
    // string is neither a map nor a sequence.
    const Case cases[] = {
        {json::array({"T", "S", "D", "P"}), "invalid length 4, expected struct AsoContent with 5 elements"},
        {json::array({"T", "S", "D", "P", 5}), "invalid type: integer, expected a string"},
        {{{"title", 3}, {"description", "d"}, {"promotional", "p"}, {"keywords", "k"}},
         "invalid type: integer, expected a string"},
        {{{"title", nullptr}, {"description", "d"}, {"promotional", "p"}, {"keywords", "k"}},
         "invalid type: null, expected a string"},
        {{{"title", "t"}, {"promotional", "p"}, {"keywords", "k"}}, "missing field `description`"},
        {{{"description", "d"}, {"promotional", "p"}}, "missing field `keywords`"},
        {"text", "invalid type: string \"text\", expected a map or a sequence"},
    };
    for (const auto& c : cases) {
        auto set = run("set_aso", {{"projectId", id}, {"aso", c.aso}});
        ASSERT_FALSE(set) << c.aso.dump();
        EXPECT_EQ(set.error(), prefix + c.error);
        // A refusal leaves the stored file byte for byte as it was.
        EXPECT_EQ(read_file(aso_file(id)), stored_copy);
    }
}

TEST_F(AsoCommands, MissingProjectFolderFailsAndCreatesNothing)
{
    // Signed in, so the failures below cannot come from the sign-in check.
    sign_in();
    auto set = run("set_aso", {{"projectId", "gone-1"}, {"aso", json::array({"", "", "d", "", ""})}});
    ASSERT_FALSE(set);
    // The error carries the operating system's message for the missing folder; the folder is not
    // made so the write could succeed.
    EXPECT_NE(set.error().find("No such file or directory"), std::string::npos) << set.error();
    for (const char* name : {"generate_aso", "keyword_research"})
        EXPECT_FALSE(run(name, {{"projectId", "gone-1"}, {"concept", ""}, {"seed", ""}})) << name;
    EXPECT_FALSE(stdfs::exists(projects() / "gone-1"));
    EXPECT_TRUE(m_cloud->requests().empty());
}

TEST_F(AsoCommands, BadProjectIdsAreRefusedBeforeAnythingIsTouched)
{
    sign_in();
    // Files where "../x" and "a/b" would lead stay unread and unwritten.
    const std::string planted = R"(["T","S","D","P","K"])";
    write_file(projects().parent_path() / "x" / "aso.json", planted);
    write_file(projects() / "a" / "b" / "aso.json", planted);
    write_file(projects() / "a" / "b" / "project.json",
               R"({"id":"a/b","name":"Habit","bundle_id":"com.example.habit","created_at":1})");
    // Each id is refused with bad_id by all four commands: one that climbs out of projects, one
    // with a slash, an empty one and a project name. The planted project.json whose id is "a/b"
    // does not make that id acceptable.
    for (const std::string id : {"../x", "a/b", "", "Habit"}) {
        json args = {{"projectId", id}, {"aso", json::array({"", "", "", "", ""})}, {"concept", "c"}, {"seed", "s"}};
        for (const char* name : {"get_aso", "set_aso", "generate_aso", "keyword_research"}) {
            auto answer = run(name, args);
            ASSERT_FALSE(answer) << name << " " << id;
            EXPECT_EQ(answer.error(), bad_id) << name << " " << id;
        }
    }
    EXPECT_EQ(read_file(projects().parent_path() / "x" / "aso.json"), planted);
    EXPECT_EQ(read_file(projects() / "a" / "b" / "aso.json"), planted);
    EXPECT_TRUE(m_cloud->requests().empty());
    // Neither fake sees a request, so the refusal comes before any network use.
    EXPECT_TRUE(store_requests().empty());
}

TEST_F(AsoCommands, GenerateGroundsThePromptInTheAppStoreAndStoresTheCopy)
{
    // The AI text has surrounding white space and a padded title, and the stored copy comes out
    // trimmed.
    serve({{"ai:aso",
            text_answer("\n {\"title\":\" Habit Pro \",\"subtitle\":\"Streaks\",\"description\":\"Build "
                        "habits.\",\"promotional\":\"Go\",\"keywords\":\"habit,streak\"}\n")}});
    sign_in();
    auto id = project();
    write_file(aso_file(id), stored_copy);
    auto copy = run("generate_aso", {{"projectId", id}, {"concept", " habit & streak\n"}});
    ASSERT_TRUE(copy) << copy.error();
    const std::string expected =
        R"({"title":"Habit Pro","subtitle":"Streaks","description":"Build habits.","promotional":"Go","keywords":"habit,streak"})";
    EXPECT_EQ(copy->dump(), expected);
    EXPECT_EQ(read_file(aso_file(id)), expected);

    auto searched = store_requests();
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(searched[0]["path"], "/search");
    // The concept, trimmed, becomes the store's search term, with spaces as + and & as %26, for US
    // software and at most 24 results.
    EXPECT_EQ(searched[0]["query"], "term=habit+%26+streak&country=us&entity=software&limit=24");
    auto sent = m_cloud->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["auth"], "ok");
    EXPECT_TRUE(sent[0]["body"].get<std::string>().starts_with(R"({"kind":"aso","prompt":)"));
    // Each competitor from the fake's fixtures appears as "- NAME (GENRE): DESCRIPTION", and the
    // concept goes into the prompt trimmed.
    EXPECT_TRUE(prompt().starts_with(
        "Write App Store metadata for an iOS app called \"Habit\". The app: habit & streak. Top-ranking similar apps "
        "on the App Store, to ground your keywords and positioning (inform yours, do NOT copy):\n- Pebble Notes "
        "(Productivity): Notes that stay out of the way.\n- Lantern Budget (Finance): A budget you can read.\n Return "
        "ONLY a JSON object"))
        << prompt();
}

TEST_F(AsoCommands, BlankConceptSearchesForTheNameAndAFailedSearchOnlyDropsCompetitors)
{
    // The store answers 503 with the default {} body, while the AI answer carries only a
    // description.
    serve({{"ai:aso", text_answer(R"({"description":"Build habits."})")}}, {{"search", {{"status", 503}}}});
    sign_in();
    auto id = project("Habit Log");
    // A concept of only white space counts as blank, so the project name is searched instead.
    auto copy = run("generate_aso", {{"projectId", id}, {"concept", " \t "}});
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->at("description"), "Build habits.");
    EXPECT_EQ(store_requests().at(0)["query"], "term=Habit+Log&country=us&entity=software&limit=24");
    // With the search failed, the prompt runs straight from the name to the return instructions,
    // with no concept or competitor section.
    EXPECT_TRUE(prompt().starts_with("Write App Store metadata for an iOS app called \"Habit Log\". Return ONLY"))
        << prompt();
}

TEST_F(AsoCommands, FailedOrUnusableAnswersLeaveEveryStoredFileUnchanged)
{
    struct Case {
        json answer;
        std::string error; // "" for the command's own try-again message
        bool prefix = false;
    };
    // The fenced answer holds fields that would otherwise be usable, yet both commands reject it.
    // The other unusable cases are blank text, a mebibyte of letters, JSON that is not an object
    // with a string text, and fields that are all empty.
    const std::vector<Case> cases{
        {text_answer("```json\n{\"title\":\"T\",\"description\":\"d\",\"keywords\":[\"k\"]}\n```"), ""},
        {text_answer("[]"), ""},
        {text_answer("  "), ""},
        {text_answer("{\"title\":\"\",\"keywords\":[]}"), ""},
        {text_answer(std::string(1 << 20, 'x')), ""},
        {{{"json", json::array({{{"text", R"({"description":"d","keywords":["k"]})"}}})}}, ""},
        {{{"json", 42}}, ""},
        {{{"json", {{"text", 42}}}}, ""},
        {{{"json", json::object()}}, ""},
        {{{"status", 500}, {"raw", "oops"}}, "Generation failed (500): oops"},
        {{{"raw", "not json"}}, "Failed to read JSON: ", true},
        {{{"drop", true}}, "Couldn't reach the server: ", true},
    };
    // Each command meets every answer in turn.
    json answers = json::array();
    // Both commands use the ai:aso route and each run takes the next answer, so the cases go in
    // twice: generate_aso gets the first twelve, keyword_research the second twelve. Its web
    // searches use the separate "search" route and take none.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& c : cases)
            answers.push_back(c.answer);
    serve({{"ai:aso", answers}});
    sign_in();
    auto id = project();
    write_file(aso_file(id), stored_copy);
    auto before = files_under(projects());
    for (const auto& [name, own_error] : {std::pair{"generate_aso", no_copy}, {"keyword_research", no_keywords}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.answer.dump().substr(0, 80));
            auto answer = run(name, {{"projectId", id}, {"concept", "c"}, {"seed", "s"}});
            ASSERT_FALSE(answer);
            // An empty error stands for the running command's own try-again message.
            auto expected = c.error.empty() ? own_error : c.error;
            if (c.prefix)
                EXPECT_TRUE(answer.error().starts_with(expected)) << answer.error();
            else
                EXPECT_EQ(answer.error(), expected);
            // No failure changes any file under projects, including the stored aso.json.
            EXPECT_EQ(files_under(projects()), before);
        }
    }
}

TEST_F(AsoCommands, KeywordResearchGroundsThePromptInTheWebAndTheAppStore)
{
    // Of these mixed web results, only the four with usable text reach the prompt as lines.
    json results = json::array({
        {{"title", "Habit apps"}, {"description", "Build routines"}},
        {{"title", 5}, {"description", "Only a description"}},
        {{"title", "Trailing — "}, {"description", 7}},
        "not an object",
        {{"title", nullptr}},
        {{"title", "Keeps its hyphen -"}},
    });
    serve(
        {{"search", {{"json", {{"results", results}}}}},
         {"ai:aso", text_answer(R"({"keywords":[" Habit Tracker ",42,"","habit tracker"],"field":"habit,tracker"})")}});
    sign_in();
    auto id = project();
    auto before = files_under(projects());
    auto result = run("keyword_research", {{"projectId", id}, {"seed", " sleep & focus "}});
    ASSERT_TRUE(result) << result.error();
    // Keywords come back trimmed and lowercased, with the number and the empty string dropped but
    // the duplicate kept; "field" passes through, and keyword research stores nothing.
    EXPECT_EQ(result->dump(), R"({"keywords":["habit tracker","habit tracker"],"field":"habit,tracker"})");
    EXPECT_EQ(files_under(projects()), before);

    // The web search goes first, then the AI call.
    EXPECT_EQ(m_cloud->routes(), (std::vector<std::string>{"search", "ai:aso"}));
    // The web search gets the seed trimmed and unescaped; the store search gets the same seed
    // URL-encoded.
    EXPECT_EQ(m_cloud->requests()[0]["body"], R"({"action":"search","query":"sleep & focus"})");
    EXPECT_EQ(store_requests().at(0)["query"], "term=sleep+%26+focus&country=us&entity=software&limit=24");
    auto text = prompt();
    const std::string middle =
        "\"Habit\". Seed terms from the user: sleep & focus. Competing apps: Pebble Notes, Lantern Budget. How the web "
        "describes this space (real search vocabulary):\nHabit apps — Build routines\nOnly a description\nTrailing\n"
        "Keeps its hyphen -\n Return ONLY";
    // The prompt names the project, then the seed, then the store's competitors by name only, then
    // the web lines joined by newlines.
    EXPECT_NE(text.find(middle), std::string::npos) << text;
}

TEST_F(AsoCommands, SignedOutSendsNothingToTheCloud)
{
    // No sign_in(), and the constructor stores no session.
    auto id = project();
    write_file(aso_file(id), stored_copy);
    for (const char* name : {"generate_aso", "keyword_research"}) {
        auto answer = run(name, {{"projectId", id}, {"concept", "c"}, {"seed", "s"}});
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), sign_in_message);
    }
    // Nothing reaches the cloud, and the stored copy is untouched.
    EXPECT_TRUE(m_cloud->requests().empty());
    EXPECT_EQ(read_file(aso_file(id)), stored_copy);
}

TEST_F(AsoCommands, TheSessionsTokensAppearNowhere)
{
    // Three answers for three AI calls: the second generate_aso meets a 401 with the raw body
    // "Invalid JWT".
    serve({{"ai:aso",
            json::array({text_answer(R"({"description":"d","keywords":["k"]})"),
                         {{"status", 401}, {"raw", "Invalid JWT"}},
                         text_answer(R"({"description":"d","keywords":["k"]})")})}});
    sign_in();
    auto id = project();
    std::string said;
    for (const char* name : {"generate_aso", "generate_aso", "keyword_research", "get_aso"}) {
        auto answer = run(name, {{"projectId", id}, {"concept", "c"}, {"seed", "s"}});
        said += (answer ? answer->dump() : answer.error()) + "\n";
    }
    // Everything the app said or wrote is gathered: answers, errors, emitted events, and every
    // file in the data folder and the private HOME. The keychain folder lies outside both.
    for (const auto& [event, payload] : m_app.events())
        said += event + payload.dump() + "\n";
    for (const auto& root : {m_app.data_dir(), m_dir / "home"})
        for (const auto& [path, bytes] : files_under(root))
            said += path + "\n" + bytes + "\n";
    // The 401 must surface, so the search below covers a failure as well as successes.
    EXPECT_NE(said.find("Generation failed (401)"), std::string::npos) << said;
    for (const auto& token : {seeded_access, seeded_refresh})
        EXPECT_EQ(said.find(token), std::string::npos) << token;
}

TEST_F(AsoCommands, TranscribeAnswersTheTrimmedText)
{
    struct Case {
        json answer;
        std::string expected; // the text, or the failure's message
        bool ok;
    };
    const std::vector<Case> cases{
        {{{"json", {{"text", "\n Buy milk. \t"}}}}, "Buy milk.", true},
        {{{"json", {{"text", "  "}}}}, "", true},
        {{{"json", {{"text", 3}}}}, "", true},
        {{{"status", 500}, {"raw", "oops"}}, "Transcription failed (500): oops", false},
    };
    json answers = json::array();
    for (const auto& c : cases)
        answers.push_back(c.answer);
    serve({{"ai:transcribe", answers}});
    sign_in();
    for (const auto& c : cases) {
        // The mime type keeps its leading space and is sent exactly as given.
        auto text = run("transcribe", {{"audio", "AAAA"}, {"mimeType", " audio/m4a"}});
        ASSERT_EQ(text.has_value(), c.ok) << c.answer.dump();
        // Blank or non-string text succeeds as "", while a 500 fails with the transcription
        // message.
        EXPECT_EQ(text ? text->get<std::string>() : text.error(), c.expected);
    }
    auto sent = m_cloud->requests();
    // Every case reached the fake, and the first body shows its keys in byte order.
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent[0]["body"], R"({"audio":"AAAA","kind":"transcribe","mimeType":" audio/m4a"})");
}
