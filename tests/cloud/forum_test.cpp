/*
 * Runs the forum commands against the fake cloud service seeded by board(): reading posts, votes
 * and comments, and writing posts, replies, votes and deletions. board() gives ada's seeded
 * session and bob as administrator. It also holds three posts with p2 and p3 tied on votes, two
 * comments on p1, and two votes. The fixture runs commands by name, stores bob's session directly
 * and lists row ids. The tests check the answers as well as the query strings, headers and bodies
 * the fake records.
 */
#include "cloud_env.h"

#include "cloud/forum.h"

using namespace cloud_test;

namespace {

// Bob's access token, shared by board()'s sessions and the session that sign_in_bob stores.
const std::string bob_access = "at-bob-0123456789abcdef";
// The columns and sort the listing must send: most votes first, then newest first among ties.
const std::string posts_query = "select=id,user_id,author,kind,title,body,status,votes,created_at"
                                "&order=votes.desc,created_at.desc";

// Each post carries private_note, which is outside the selected columns, so the exact dump in the
// first test shows that it is not returned.
json post(const std::string& id, const std::string& user, int votes, const std::string& created_at)
{
    return {{"id", id},
            {"user_id", user},
            {"author", "someone"},
            {"kind", "bug"},
            {"title", "T " + id},
            {"body", ""},
            {"status", "open"},
            {"votes", votes},
            {"created_at", created_at},
            {"private_note", "not selected"}};
}

// Two users, bob an administrator; three posts (p2 and p3 tied on votes) and
// two comments on p1, stored newest first.
json board()
{
    return {{"users", {{"user-1", {{"email", "ada@example.com"}}}, {"user-2", {{"email", "bob@example.com"}}}}},
            {"admins", {"user-2"}},
            {"sessions",
             {{{"user", "user-1"}, {"access_token", seeded_access}, {"refresh_token", seeded_refresh}},
              {{"user", "user-2"}, {"access_token", bob_access}}}},
            {"tables",
             {{"feedback_posts",
               {post("p1", "user-1", 1, "2026-01-01T00:00:00Z"), post("p2", "user-2", 5, "2026-01-02T00:00:00Z"),
                post("p3", "user-1", 5, "2026-01-03T00:00:00Z")}},
              {"feedback_comments",
               {{{"id", "c2"},
                 {"post_id", "p1"},
                 {"user_id", "user-2"},
                 {"author", "bob"},
                 {"body", "second"},
                 {"created_at", "2026-01-05T00:00:00Z"}},
                {{"id", "c1"},
                 {"post_id", "p1"},
                 {"user_id", "user-1"},
                 {"author", "ada"},
                 {"body", "first"},
                 {"created_at", "2026-01-04T00:00:00Z"}}}},
              {"feedback_votes",
               {{{"post_id", "p1"}, {"user_id", "user-1"}}, {{"post_id", "p2"}, {"user_id", "user-2"}}}}}}};
}

class Forum : public CloudTest {
protected:
    Result<json> run(const std::string& name, json args = json::object()) { return call(m_app.app(), name, args); }

    // Replaces the current session with bob's, who is the administrator in board().
    void sign_in_bob() { ASSERT_TRUE(cloud::store_session({bob_access, "", 0, {"user-2", "bob@example.com", {}}})); }

    std::vector<std::string> ids(const json& rows)
    {
        std::vector<std::string> out;
        for (const auto& row : rows)
            out.push_back(row["id"]);
        return out;
    }
};

} // namespace

// p2 and p3 both have 5 votes, so the newer p3 comes first, and comments stored as c2, c1 come
// back oldest first. Both reads send the key as bearer, and no vote read is made. Each write then
// fails with its own sign-in message, and the request count stays at 2, so none reached the
// server.
TEST_F(Forum, SignedOutReadsWithTheKeyAsBearerAndEverythingElseAsksToSignIn)
{
    serve(board());
    auto list = run("forum_list");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(ids((*list)["posts"]), (std::vector<std::string>{"p3", "p2", "p1"}));
    EXPECT_EQ((*list)["votedIds"], json::array());
    EXPECT_EQ((*list)["posts"][0].dump(),
              R"({"id":"p3","user_id":"user-1","author":"someone","kind":"bug","title":"T p3","body":"",)"
              R"("status":"open","votes":5,"created_at":"2026-01-03T00:00:00Z"})");
    auto comments = run("forum_comments", {{"postId", "p1"}});
    ASSERT_TRUE(comments) << comments.error();
    EXPECT_EQ(ids(*comments), (std::vector<std::string>{"c1", "c2"}));
    auto reads = fake().requests();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]["query"], posts_query);
    EXPECT_EQ(reads[1]["query"], "post_id=eq.p1&select=id,user_id,author,body,created_at&order=created_at.asc");
    for (const auto& r : reads) {
        EXPECT_EQ(r["apikey"], "ok");
        EXPECT_EQ(r["auth"], "key");
    }

    const std::vector<std::tuple<std::string, json, std::string>> writes = {
        {"forum_create", {{"kind", "bug"}, {"title", "t"}, {"body", "b"}}, "Sign in to post."},
        {"forum_comment", {{"postId", "p1"}, {"body", "b"}}, "Sign in to reply."},
        {"forum_vote", {{"postId", "p1"}}, "Sign in to vote."},
        {"forum_delete", {{"id", "p1"}}, "Sign in to continue."},
        {"forum_delete_comment", {{"id", "c1"}}, "Sign in to continue."},
    };
    for (const auto& [name, args, message] : writes) {
        auto answer = run(name, args);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), message);
    }
    EXPECT_EQ(fake().requests().size(), 2u);
}

// votedIds holds p1 from ada's vote in the board. Creation trims the title, turns a blank body
// into "", takes the author from the address before the @, and asks for the new row back with
// return=representation.
TEST_F(Forum, ASignedInUserPostsRepliesVotesAndCleansUp)
{
    serve(board());
    sign_in_seeded();
    auto list = run("forum_list");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)["votedIds"], json::array({"p1"}));

    auto created = run("forum_create", {{"kind", "question"}, {"title", "  How do I ship?\n"}, {"body", "  "}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["title"], "How do I ship?");
    EXPECT_EQ((*created)["body"], "");
    EXPECT_EQ((*created)["author"], "ada");
    EXPECT_EQ((*created)["votes"], 0);
    const std::string id = (*created)["id"];
    auto insert = fake().requests().back();
    EXPECT_EQ(insert["route"], "insert:feedback_posts");
    EXPECT_EQ(insert["query"], "select=id,user_id,author,kind,title,body,status,votes,created_at");
    EXPECT_EQ(insert["auth"], "ok");
    EXPECT_EQ(insert["content_type"], "application/json");
    EXPECT_EQ(insert["prefer"], "return=representation");
    // Only these five fields are sent, in this order; the votes of 0 in the answer come from the
    // fake's row.
    EXPECT_EQ(insert["body"],
              R"({"user_id":"user-1","author":"ada","kind":"question","title":"How do I ship?","body":""})");

    auto reply = run("forum_comment", {{"postId", id}, {"body", " Use ship. "}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["body"], "Use ship.");
    EXPECT_EQ(fake().requests().back()["body"],
              R"({"post_id":")" + id + R"(","user_id":"user-1","author":"ada","body":"Use ship."})");
    auto comments = run("forum_comments", {{"postId", id}});
    ASSERT_TRUE(comments);
    EXPECT_EQ(ids(*comments), (std::vector<std::string>{(*reply)["id"]}));

    // Voting is one rpc call with the post id as p_post. p2 starts at 5 with only bob's vote, so
    // ada's first vote gives 6 and her second takes it back to 5.
    EXPECT_EQ(run("forum_vote", {{"postId", id}}), json({{"voted", true}, {"votes", 1}}));
    auto vote = fake().requests().back();
    EXPECT_EQ(vote["route"], "rpc:toggle_feedback_vote");
    EXPECT_EQ(vote["body"], R"({"p_post":")" + id + R"("})");
    EXPECT_EQ(vote["content_type"], "application/json");
    EXPECT_EQ(run("forum_vote", {{"postId", "p2"}}), json({{"voted", true}, {"votes", 6}}));
    EXPECT_EQ(run("forum_vote", {{"postId", "p2"}}), json({{"voted", false}, {"votes", 5}}));
    list = run("forum_list");
    ASSERT_TRUE(list);
    // p2 is absent because the second vote withdrew ada's vote; the new post follows p1.
    EXPECT_EQ((*list)["votedIds"], json::array({"p1", id}));

    // Deleting the reply and then the post brings both tables back to the board's rows. The post
    // delete is a DELETE filtered by id=eq.
    EXPECT_EQ(run("forum_delete_comment", {{"id", (*reply)["id"]}}), json(nullptr));
    EXPECT_EQ(run("forum_delete", {{"id", id}}), json(nullptr));
    EXPECT_EQ(fake().requests().back()["query"], "id=eq." + id);
    EXPECT_EQ(fake().requests().back()["method"], "DELETE");
    EXPECT_EQ(ids(fake().rows("feedback_posts")), (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_TRUE(fake().rows("feedback_comments").size() == 2u);
}

// Ada's deletes of bob's post, bob's comment and a missing id all answer null yet remove nothing.
// Bob, as administrator, deletes ada's p1, and both comments on p1 go with it, leaving the
// comments table empty.
TEST_F(Forum, OnlyTheAuthorOrAnAdministratorDeletes)
{
    serve(board());
    sign_in_seeded();
    // Another user's post and one that does not exist: success, nothing gone.
    EXPECT_EQ(run("forum_delete", {{"id", "p2"}}), json(nullptr));
    EXPECT_EQ(run("forum_delete", {{"id", "nope"}}), json(nullptr));
    EXPECT_EQ(run("forum_delete_comment", {{"id", "c2"}}), json(nullptr));
    EXPECT_EQ(fake().rows("feedback_posts").size(), 3u);
    EXPECT_EQ(fake().rows("feedback_comments").size(), 2u);
    sign_in_bob();
    EXPECT_EQ(run("forum_delete", {{"id", "p1"}}), json(nullptr));
    EXPECT_EQ(ids(fake().rows("feedback_posts")), (std::vector<std::string>{"p2", "p3"}));
    EXPECT_EQ(fake().rows("feedback_comments"), json::array());
}

// The kind is checked before the title, so "Bug" with a blank title still reports the category.
// Kinds match exactly, with no trimming. bug and feature pass here, but idea does not. A title
// made only of an em space counts as blank. No request is sent for any case, nor for the blank
// reply.
TEST_F(Forum, PostsAreCheckedInOrderBeforeAnythingIsSent)
{
    serve(board());
    sign_in_seeded();
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Bug", "t", "Pick a valid category."},
        {" bug", "t", "Pick a valid category."},
        {"bug ", "t", "Pick a valid category."},
        {"idea", "t", "Pick a valid category."},
        {"Bug", "   ", "Pick a valid category."},
        {"bug", " \t\n ", "Add a title first."},
        {"feature", "\xE2\x80\x83", "Add a title first."}, // an em space
    };
    for (const auto& [kind, title, message] : cases) {
        auto answer = run("forum_create", {{"kind", kind}, {"title", title}, {"body", "b"}});
        ASSERT_FALSE(answer) << kind << "|" << title;
        EXPECT_EQ(answer.error(), message) << kind << "|" << title;
    }
    auto reply = run("forum_comment", {{"postId", "p1"}, {"body", "  \n"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Write a reply first.");
    EXPECT_TRUE(fake().requests().empty());
}

// The author is the trimmed text before the first @, or anon when that is empty; an address
// without @ is used whole after trimming.
TEST_F(Forum, TheAuthorIsTheAddressBeforeTheAtSign)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ada@example.com", "ada"}, {" ada @example.com", "ada"},
        {"@example.com", "anon"},   {"", "anon"},
        {"  plain  ", "plain"},     {"a@b@c", "a"},
    };
    serve(board());
    for (const auto& [email, author] : cases) {
        sign_in_seeded(0, email);
        auto created = run("forum_create", {{"kind", "bug"}, {"title", "t"}, {"body", ""}});
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ((*created)["author"], author) << email;
    }
}

// Ids in a query are percent-encoded, & as %26, = as %3D and , as %2C, so a crafted id matches no
// row instead of adding a filter. Both deletes answer null and both tables keep every row. In a
// JSON body the id is sent unchanged, and the fake refuses the reply with 409.
TEST_F(Forum, AnIdCannotAddAFilterOrAParameter)
{
    serve(board());
    sign_in_seeded();
    const std::string crafted = "1&user_id=neq.x";
    auto comments = run("forum_comments", {{"postId", crafted}});
    ASSERT_TRUE(comments) << comments.error();
    EXPECT_EQ(*comments, json::array());
    EXPECT_EQ(fake().requests().back()["query"],
              "post_id=eq.1%26user_id%3Dneq.x&select=id,user_id,author,body,created_at&order=created_at.asc");
    EXPECT_EQ(run("forum_delete", {{"id", "p1&id=neq.x"}}), json(nullptr));
    EXPECT_EQ(run("forum_delete_comment", {{"id", "c1,c2"}}), json(nullptr));
    EXPECT_EQ(fake().requests().back()["query"], "id=eq.c1%2Cc2");
    EXPECT_EQ(fake().rows("feedback_posts").size(), 3u);
    EXPECT_EQ(fake().rows("feedback_comments").size(), 2u);
    // In a body the id travels unchanged; no such post exists.
    auto reply = run("forum_comment", {{"postId", crafted}, {"body", "b"}});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Forum error (409): ")) << reply.error();
    EXPECT_NE(fake().requests().back()["body"].get<std::string>().find(R"("post_id":"1&user_id=neq.x")"),
              std::string::npos);
}

// Each case rebuilds the board, scripts one route and signs in again. A 401 reads as sign in
// again. Other statuses give Forum error with the status and the body, or a stock phrase when the
// body is empty. Answers of the wrong shape give the failed_read prefix plus the reason. Where the
// expected message is the bare prefix, only the prefix is checked. A failed vote read fails the
// whole listing, even though the posts were read.
TEST_F(Forum, FailedRequestsAndOddAnswersHaveTheirMessages)
{
    struct Case {
        std::string route;
        json answer;
        std::string command;
        json args;
        std::string message;
    };
    const std::string failed_read = "Failed to read JSON: ";
    const std::vector<Case> cases = {
        {"select:feedback_posts",
         {{"status", 401}, {"raw", "expired"}},
         "forum_list",
         {},
         "Sign in again to continue."},
        {"select:feedback_posts", {{"status", 503}, {"raw", "down"}}, "forum_list", {}, "Forum error (503): down"},
        {"select:feedback_posts",
         {{"raw", R"({"not":"rows"})"}},
         "forum_list",
         {},
         failed_read + "invalid type: map, expected a sequence"},
        {"select:feedback_posts", {{"raw", "<html>"}}, "forum_list", {}, failed_read},
        // The posts were read, but the vote read failed: the listing fails.
        {"select:feedback_votes",
         {{"status", 500}, {"raw", "votes broke"}},
         "forum_list",
         {},
         "Forum error (500): votes broke"},
        {"select:feedback_comments",
         {{"status", 404}, {"raw", ""}},
         "forum_comments",
         {{"postId", "p1"}},
         "Forum error (404): the service could not find what was asked for"},
        {"insert:feedback_posts",
         {{"status", 201}, {"raw", "[]"}},
         "forum_create",
         {{"kind", "bug"}, {"title", "t"}, {"body", ""}},
         "The server returned nothing."},
        {"insert:feedback_comments",
         {{"status", 201}, {"raw", "[]"}},
         "forum_comment",
         {{"postId", "p1"}, {"body", "b"}},
         "The server returned nothing."},
        {"insert:feedback_comments",
         {{"status", 401}, {"raw", "jwt"}},
         "forum_comment",
         {{"postId", "p1"}, {"body", "b"}},
         "Sign in again to continue."},
        {"rpc:toggle_feedback_vote", {{"raw", "[]"}}, "forum_vote", {{"postId", "p1"}}, "Vote failed."},
        {"rpc:toggle_feedback_vote",
         {{"raw", R"([{"voted":true}])"}},
         "forum_vote",
         {{"postId", "p1"}},
         failed_read + "missing field `votes`"},
        {"rpc:toggle_feedback_vote",
         {{"raw", R"([{"voted":"yes","votes":1}])"}},
         "forum_vote",
         {{"postId", "p1"}},
         failed_read + "invalid type: string, expected a boolean for `voted`"},
        {"rpc:toggle_feedback_vote",
         {{"raw", R"([{"voted":true,"votes":2,"extra":1},{"voted":false,"votes":0}])"}},
         "forum_vote",
         {{"postId", "p1"}},
         ""},
        {"delete:feedback_posts",
         {{"status", 403}, {"raw", "no"}},
         "forum_delete",
         {{"id", "p1"}},
         "Forum error (403): no"},
        {"delete:feedback_comments",
         {{"status", 401}, {"raw", ""}},
         "forum_delete_comment",
         {{"id", "c1"}},
         "Sign in again to continue."},
    };
    for (const auto& c : cases) {
        json config = board();
        config["scripts"] = {{c.route, c.answer}};
        serve(config);
        sign_in_seeded();
        auto answer = run(c.command, c.args);
        // An empty expected message marks the one case that must succeed: of several rpc rows the
        // first is used, and its extra field is ignored.
        if (c.message.empty()) {
            EXPECT_EQ(answer, json({{"voted", true}, {"votes", 2}}));
            continue;
        }
        ASSERT_FALSE(answer) << c.route;
        if (c.message == failed_read)
            EXPECT_TRUE(answer.error().starts_with(failed_read)) << answer.error();
        else
            EXPECT_EQ(answer.error(), c.message) << c.route;
    }

    // With nothing serving, the listing fails under the reach prefix, followed by the transport's
    // own wording.
    serve_nothing();
    auto list = run("forum_list");
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("Couldn't reach the forum: ")) << list.error();
}
