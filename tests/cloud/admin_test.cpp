/*
 * Drives the admin commands check_admin, admin_metrics and list_admin_feedback, and the
 * signing_path helper, against the fake cloud, and checks both the exact requests sent and the
 * exact answers or error texts. Each test builds a configuration with admin_world, which seeds two
 * users, marks user-2 as the administrator and gives both a session; it then calls serve and signs
 * one of them in. Per-route scripts in the configuration replace the fake's answers, which lets a
 * test feed odd bodies, failures and missing fields. serve_nothing stands for a backend that
 * cannot be reached. The last test runs many commands on an expiring session and searches every
 * message, the fake's log, each event and each data file for any token.
 */
#include "cloud_env.h"

#include "cloud/admin.h"
#include "platform/base64.h"

using namespace cloud_test;

namespace {

// The sessions entry in admin_world pairs this token with user-2, so a request carrying it is an
// administrator's request.
const std::string admin_access = "at-admin-0123456789abcdef";

// One attachment as the feedback table stores it. The size is fixed at 3, which matches the
// three-byte objects written in the signing test.
json stored_file(const std::string& path, const std::string& name = "f.png")
{
    return {{"mime", "image/png"}, {"name", name}, {"path", path}, {"size", 3}};
}

// user-2 is the administrator; user-1 is not.
json admin_world(json extra = json::object())
{
    // Only user-1 has a created_at, and it is old. This is why the metrics test expects no users
    // in the last 7 or 30 days.
    json config{{"users",
                 {{"user-1", {{"email", "ada@example.com"}, {"created_at", "2020-01-01T00:00:00Z"}}},
                  {"user-2", {{"email", "root@example.com"}}}}},
                {"admins", {"user-2"}},
                {"sessions",
                 {{{"user", "user-1"}, {"access_token", seeded_access}, {"refresh_token", seeded_refresh}},
                  {{"user", "user-2"}, {"access_token", admin_access}}}}};
    // Each top-level key of extra replaces the whole default entry and is not merged into it. Keys
    // that extra does not name keep the defaults for users, admins and sessions.
    for (auto& [key, value] : extra.items())
        config[key] = value;
    return config;
}

class Admin : public CloudTest {
protected:
    // The arguments default to an empty object, so commands that take no arguments still get {}.
    Result<json> run(const std::string& name, json args = json::object()) { return call(m_app.app(), name, args); }

    void sign_in_admin()
    {
        // The session has an empty refresh token and expires_at 0. An ASSERT inside a void helper
        // returns only from the helper, not from the test.
        ASSERT_TRUE(cloud::store_session({admin_access, "", 0, {"user-2", "root@example.com", {}}}));
    }

    // Writes the objects' files and names them in the fake's configuration.
    json objects(const std::map<std::string, std::string>& contents)
    {
        json out = json::object();
        for (const auto& [name, bytes] : contents) {
            // Files are named by the count of entries so far: 0, 1, 2 and so on. std::map visits
            // names in sorted order, so the numbers follow name order.
            auto file = m_dir / "objects" / std::to_string(out.size());
            write_file(file, bytes);
            // Each object name maps to the file path that holds its bytes.
            out[name] = file.string();
        }
        return out;
    }
};

} // namespace

TEST_F(Admin, CheckAdminIsTrueOnlyForTheLiteralTrue)
{
    // Signed out, the command answers false without sending any request.
    serve(admin_world());
    EXPECT_EQ(run("check_admin"), json(false));
    EXPECT_TRUE(fake().requests().empty());
    sign_in_seeded();
    // The non-administrator gets false from the rpc itself.
    EXPECT_EQ(run("check_admin"), json(false));
    sign_in_admin();
    EXPECT_EQ(run("check_admin"), json(true));
    // After the administrator's call, the last request must be a POST-style rpc with an empty JSON
    // body, carrying both the session and the API key.
    auto rpc = fake().requests().back();
    EXPECT_EQ(rpc["route"], "rpc:is_admin");
    EXPECT_EQ(rpc["body"], "{}");
    EXPECT_EQ(rpc["auth"], "ok");
    EXPECT_EQ(rpc["apikey"], "ok");
    EXPECT_EQ(rpc["content_type"], "application/json");

    // Each body here is valid JSON that looks true-ish but is not the JSON value true. Every one
    // of them must give false.
    for (const auto& odd :
         {json(nullptr), json("true"), json(1), json::object({{"is_admin", true}}), json::array({true})}) {
        // A script is a list of answers for a route. This one replaces the first is_admin answer
        // with the dumped text of odd.
        serve(admin_world({{"scripts", {{"rpc:is_admin", {{{"raw", odd.dump()}}}}}}}));
        sign_in_admin();
        EXPECT_EQ(run("check_admin"), json(false)) << odd;
    }
    // A failed call is a failure, not a plain "no".
    serve(admin_world({{"scripts", {{"rpc:is_admin", {{{"status", 401}, {"raw", "JWT expired"}}}}}}}));
    sign_in_admin();
    auto failed = run("check_admin");
    ASSERT_FALSE(failed);
    // The status and the raw body are carried into the error text.
    EXPECT_EQ(failed.error(), "rpc is_admin failed (401): JWT expired");
}

TEST_F(Admin, MetricsAreTheFunctionsAnswerUnchanged)
{
    // One old feedback row with category bug is seeded.
    serve(admin_world(
        {{"tables", {{"feedback", {{{"id", "f1"}, {"category", "bug"}, {"created_at", "2020-01-01T00:00:00Z"}}}}}}}));
    auto signed_out = run("admin_metrics");
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Sign in required.");
    EXPECT_TRUE(fake().requests().empty());
    sign_in_admin();
    // Submitting a second feedback adds a recent row with category praise.
    ASSERT_EQ(call(m_app.app(), "submit_feedback", {{"input", {{"category", "praise"}, {"message", "yay"}}}}),
              json(nullptr));
    auto metrics = run("admin_metrics");
    ASSERT_TRUE(metrics) << metrics.error();
    // The numbers follow the seeded world: two users, neither dated within the last days, and two
    // feedback rows, of which only the one just submitted is recent. The keys must come back in
    // the function's order.
    EXPECT_EQ(metrics->dump(),
              R"({"users_total":2,"users_last_7d":0,"users_last_30d":0,"projects_total":0,)"
              R"("feedback_last_7d":1,"feedback_total":2,"feedback_by_category":{"bug":1,"praise":1}})");

    sign_in_seeded();
    auto refused = run("admin_metrics");
    ASSERT_FALSE(refused);
    // The fake refuses user-1 with 403, and that status reaches the caller's error text.
    EXPECT_EQ(refused.error(), "rpc admin_metrics failed (403): not an administrator");

    // Any valid JSON the function returns, even an array, a number, null or a string, is passed
    // through as it is.
    for (std::string body : {"[1,2]", "7", "null", R"("text")"}) {
        serve(admin_world({{"scripts", {{"rpc:admin_metrics", {{{"raw", body}}}}}}}));
        sign_in_admin();
        EXPECT_EQ(run("admin_metrics"), json::parse(body));
    }
    serve(admin_world({{"scripts", {{"rpc:admin_metrics", {{{"raw", "<oops>"}}}}}}}));
    sign_in_admin();
    auto bad = run("admin_metrics");
    ASSERT_FALSE(bad);
    // A body that cannot be parsed fails with the parser's own message after a fixed prefix.
    EXPECT_TRUE(bad.error().starts_with("rpc admin_metrics bad json: Failed to read JSON: ")) << bad.error();

    serve_nothing();
    auto unreachable = run("admin_metrics");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("rpc admin_metrics unreachable: ")) << unreachable.error();
}

TEST_F(Admin, TheLimitIsClampedToOneThroughTwoHundred)
{
    // None: the key is left out.
    const std::vector<std::pair<std::optional<json>, std::string>> cases = {
        {std::nullopt, "50"}, {nullptr, "50"},      {0, "1"}, {1, "1"}, {7, "7"}, {200, "200"}, {201, "200"},
        {500, "200"},         {4294967295u, "200"},
    };
    serve(admin_world());
    sign_in_admin();
    for (const auto& [limit, asked] : cases) {
        json args = json::object();
        // Only cases with a value set the key. The null case sets limit explicitly to JSON null.
        if (limit)
            args["limit"] = *limit;
        auto rows = run("list_admin_feedback", args);
        ASSERT_TRUE(rows) << rows.error();
        auto read = fake().requests().back();
        EXPECT_EQ(read["route"], "select:feedback");
        // The list is read newest first, and the clamped number is sent as the query's limit.
        EXPECT_EQ(read["query"], "select=*&order=created_at.desc&limit=" + asked) << args;
        EXPECT_EQ(read["auth"], "ok");
    }
    // A negative number is refused as an invalid argument rather than clamped, and nothing is
    // listed.
    auto negative = run("list_admin_feedback", {{"limit", -1}});
    ASSERT_FALSE(negative);
    EXPECT_TRUE(negative.error().starts_with("invalid args `limit` for command `list_admin_feedback`"))
        << negative.error();
}

TEST_F(Admin, FilesThatCannotBeSignedAreLeftOutAndRowsStay)
{
    // The first row carries user_id and extra, which the listing must drop. Its attachments mix
    // good paths with paths that signing_path refuses: empty, dot-dot, a double slash and "./".
    json rows = json::array({
        {{"id", "f2"},
         {"message", "newest"},
         {"category", nullptr},
         {"email", "e@x.com"},
         {"source", "app"},
         {"platform", "macos"},
         {"app_version", "0.1.53"},
         {"created_at", "2026-02-02T00:00:00Z"},
         {"attachments",
          {stored_file("111_aaaaaaaaaaaa/a b.png", "a b.png"), stored_file(""), stored_file("../../rest/v1/rpc/x"),
           stored_file("111_bbbbbbbbbbbb//x.png"), stored_file("./x.png"), stored_file("111_cccccccccccc/missing.png"),
           stored_file("111_dddddddddddd/unsigned.png"), stored_file("111_eeeeeeeeeeee/c.png", "c.png")}},
         {"user_id", "user-1"},
         {"extra", 1}},
        {{"id", "f1"}, {"created_at", "2026-01-01T00:00:00Z"}, {"attachments", {stored_file("../x")}}},
    });
    // The third signing request (the one for unsigned.png) answers without signedURL.
    serve(
        admin_world({{"tables", {{"feedback", rows}}},
                     {"objects",
                      objects({{"feedback-attachments/111_aaaaaaaaaaaa/a b.png", "AAA"},
                               {"feedback-attachments/111_dddddddddddd/unsigned.png", "DDD"},
                               {"feedback-attachments/111_eeeeeeeeeeee/c.png", "CCC"}})},
                     {"scripts", {{"object:sign", {nullptr, nullptr, {{"json", {{"signedUrl", "/x"}}}}, nullptr}}}}}));
    // missing.png has no object in the fake, and unsigned.png gets the scripted answer that has no
    // signedUrl. Both are dropped from the listing while their row stays.
    sign_in_admin();
    auto listed = run("list_admin_feedback", {{"limit", 10}});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    const json& newest = (*listed)[0];
    std::vector<std::string> keys;
    // The keys are gathered in order to check both the output's key order and that the undeclared
    // fields are gone.
    for (auto& [key, _] : newest.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "message", "category", "email", "source", "platform", "app_version",
                                        "created_at", "attachments"}));
    EXPECT_EQ(newest["category"], nullptr);
    // Of the eight stored attachments, only the two that were signed and have a signed URL remain,
    // in their stored order.
    ASSERT_EQ(newest["attachments"].size(), 2u);
    EXPECT_EQ(newest["attachments"][0]["name"], "a b.png");
    EXPECT_EQ(newest["attachments"][1]["name"], "c.png");
    // url is the first key of each attachment object.
    EXPECT_EQ(newest["attachments"][0].dump().substr(0, 8), R"({"url":")");
    // The sparse row gets "" for a missing message and null for the other missing strings. Its
    // only attachment path, "../x", is refused, so attachments is empty.
    EXPECT_EQ((*listed)[1].dump(),
              R"({"id":"f1","message":"","category":null,"email":null,"source":null,)"
              R"("platform":null,"app_version":null,"created_at":"2026-01-01T00:00:00Z",)"
              R"("attachments":[]})");

    // One signing request per file that has a good path, one after the other.
    std::vector<std::string> signed_paths;
    for (const auto& r : fake().requests())
        if (r["route"] == "object:sign") {
            signed_paths.push_back(r["path"]);
            EXPECT_EQ(r["body"], R"({"expiresIn":3600})");
            EXPECT_EQ(r["auth"], "ok");
            EXPECT_EQ(r["content_type"], "application/json");
        }
    // Requests follow attachment order, and the space is sent as %20. The four refused paths send
    // no request at all.
    EXPECT_EQ(signed_paths,
              (std::vector<std::string>{"/storage/v1/object/sign/feedback-attachments/111_aaaaaaaaaaaa/a%20b.png",
                                        "/storage/v1/object/sign/feedback-attachments/111_cccccccccccc/missing.png",
                                        "/storage/v1/object/sign/feedback-attachments/111_dddddddddddd/unsigned.png",
                                        "/storage/v1/object/sign/feedback-attachments/111_eeeeeeeeeeee/c.png"}));

    // The addresses open the files.
    for (const auto& [attachment, bytes] :
         {std::pair{newest["attachments"][0], "AAA"}, {newest["attachments"][1], "CCC"}}) {
        std::string url = attachment["url"];
        // The address is absolute and points at the fake. The fake's base URL is stripped before
        // the GET so that the client asks for the path alone.
        ASSERT_TRUE(url.starts_with(fake().url() + "/storage/v1/object/sign/feedback-attachments/")) << url;
        httplib::Client client(fake().url());
        auto res = client.Get(url.substr(fake().url().size()));
        ASSERT_TRUE(res);
        // The bytes served are the ones objects() wrote for that attachment.
        EXPECT_EQ(res->body, bytes);
    }
}

TEST_F(Admin, FeedbackSentIsListedWithWorkingAddresses)
{
    serve(admin_world());
    // The feedback is sent before anyone signs in, and the listed row's email then comes back
    // null.
    ASSERT_EQ(
        call(m_app.app(), "submit_feedback",
             {{"input",
               {{"category", "bug"},
                {"message", "See file"},
                {"attachments", {{{"name", "my shot (1).png"}, {"mime", ""}, {"bytes", base64::encode("PIXELS")}}}}}}}),
        json(nullptr));
    sign_in_admin();
    auto listed = run("list_admin_feedback");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const json& row = (*listed)[0];
    EXPECT_EQ(row["message"], "See file");
    EXPECT_EQ(row["app_version"], "0.1.53");
    EXPECT_EQ(row["email"], nullptr);
    ASSERT_EQ(row["attachments"].size(), 1u);
    // An empty mime is stored as application/octet-stream.
    EXPECT_EQ(row["attachments"][0]["mime"], "application/octet-stream");
    EXPECT_EQ(row["attachments"][0]["name"], "my shot (1).png");
    std::string url = row["attachments"][0]["url"];
    httplib::Client client(fake().url());
    auto res = client.Get(url.substr(fake().url().size()));
    ASSERT_TRUE(res);
    // The uploaded base64 bytes come back whole through the signed address.
    EXPECT_EQ(res->body, "PIXELS");
}

TEST_F(Admin, ListingFailuresAreWordedAndNeedASession)
{
    serve(admin_world());
    // Signed out, the listing is refused before any request is sent.
    auto signed_out = run("list_admin_feedback");
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Sign in required.");
    EXPECT_TRUE(fake().requests().empty());

    // This prefix is shared by every case whose body parses badly or does not match the expected
    // shape.
    const std::string bad = "feedback bad json: Failed to read JSON: ";
    // Each answer is the single scripted reply to the feedback select. The text beside it is the
    // exact error: a missing required field, a wrong element type, a non-array body, or a
    // non-string category.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"status", 500}, {"raw", "db down"}}, "feedback fetch failed (500): db down"},
        {{{"raw", R"([{"created_at":"t"}])"}}, bad + "missing field `id`"},
        {{{"raw", R"([{"id":"f"}])"}}, bad + "missing field `created_at`"},
        {{{"raw", R"([{"id":"f","created_at":"t","attachments":[5]}])"}},
         bad + "invalid type: integer, expected struct RawAttachment"},
        {{{"raw", R"([7])"}}, bad + "invalid type: integer, expected struct RawFeedback"},
        {{{"raw", R"({"id":"f"})"}}, bad + "invalid type: map, expected a sequence"},
        {{{"raw", R"([{"id":"f","created_at":"t","category":3}])"}},
         bad + "invalid type: integer, expected a string for `category`"},
    };
    for (const auto& [answer, message] : cases) {
        serve(admin_world({{"scripts", {{"select:feedback", {answer}}}}}));
        sign_in_admin();
        auto listed = run("list_admin_feedback");
        ASSERT_FALSE(listed) << answer;
        EXPECT_EQ(listed.error(), message);
    }

    serve_nothing();
    sign_in_admin();
    auto unreachable = run("list_admin_feedback");
    ASSERT_FALSE(unreachable);
    // With nothing listening, the error starts with a fixed prefix followed by the transport's
    // message.
    EXPECT_TRUE(unreachable.error().starts_with("feedback fetch unreachable: ")) << unreachable.error();
}

TEST(AdminSigningPath, EncodesEachSegmentAndRefusesDotAndEmptyOnes)
{
    // Each segment is percent-encoded, including space, ? and #. "..." is not a dot-only segment,
    // so it is encoded as %2E%2E%2E. An existing % becomes %25, so "%2e%2e" cannot decode back to
    // "..". Paths that contain "." or "..", empty segments from leading, trailing or double
    // slashes, and an empty path all give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"1700_abc/my_shot.png", "1700_abc/my_shot.png"},
        {"1700_abc/a b?c#d.png", "1700_abc/a%20b%3Fc%23d.png"},
        {"../../rest/v1/rpc/x", std::nullopt},
        {"a/./b", std::nullopt},
        {"/a", std::nullopt},
        {"a/", std::nullopt},
        {"a//b", std::nullopt},
        {"", std::nullopt},
        {"a/...", "a/%2E%2E%2E"},
        {"%2e%2e/x", "%252e%252e/x"},
    };
    for (const auto& [stored, sent] : cases)
        EXPECT_EQ(cloud::admin::signing_path(stored), sent) << stored;
}

TEST_F(Admin, NoTokenReachesAMessageTheLogAnEventOrAFile)
{
    serve(admin_world());
    // expires_at 1 lies in the past, so the stored tokens are swapped for new ones during the run,
    // and both generations must be searched.
    sign_in_seeded(1); // expired: the first use refreshes it
    std::vector<std::string> messages;
    // A success is recorded as its dumped JSON and a failure as its error text, so both kinds of
    // answer are searched.
    auto note = [&](const Result<json>& answer) { messages.push_back(answer ? answer->dump() : answer.error()); };
    note(run("forum_list"));
    note(run("forum_create", {{"kind", "bug"}, {"title", "t"}, {"body", "b"}}));
    note(run("forum_vote", {{"postId", "missing"}}));
    note(run("forum_comment", {{"postId", "missing"}, {"body", "b"}}));
    note(run("submit_feedback",
             {{"input",
               {{"category", "bug"},
                {"message", "m"},
                {"attachments", {{{"name", "a"}, {"mime", ""}, {"bytes", "QQ=="}}}}}}}));
    note(run("check_admin"));
    note(run("admin_metrics"));
    note(run("list_admin_feedback"));
    note(run("forum_delete", {{"id", "x"}}));

    // The stored session must hold a refreshed access token, which shows the refresh happened.
    // Both the old and the new pair are then treated as secrets.
    auto session = cloud::load_session().value();
    ASSERT_TRUE(session);
    ASSERT_NE(session->access_token, seeded_access);
    const std::vector<std::string> secrets = {seeded_access, seeded_refresh, session->access_token,
                                              session->refresh_token};
    std::vector<std::pair<std::string, std::string>> places;
    for (const auto& message : messages)
        places.emplace_back("message", message);
    places.emplace_back("fake log", fake().log_text());
    for (const auto& [event, payload] : m_app.events())
        places.emplace_back("event " + event, payload.dump());
    // The data folder may never have been created. When it exists, every regular file under it is
    // read.
    if (std::filesystem::exists(m_app.data_dir()))
        for (const auto& e : std::filesystem::recursive_directory_iterator(m_app.data_dir()))
            if (e.is_regular_file())
                places.emplace_back(e.path().string(), read_file(e.path()));
    // Indexes follow the order of the note calls: 2 is forum_vote and 6 is admin_metrics. These
    // checks show the messages hold real failures while still naming no token.
    EXPECT_NE(messages[2].find("post not found"), std::string::npos) << messages[2];
    EXPECT_NE(messages[6].find("not an administrator"), std::string::npos) << messages[6];
    for (const auto& [where, text] : places)
        for (const auto& secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << where;
}
