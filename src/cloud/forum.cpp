/*
 * Reads and writes the board's posts, comments and votes through the backend's REST API. Each
 * public function looks up current_auth itself and builds a request under /rest/v1/ with
 * rest_request. It sends through send, then checks that the answer is a JSON array of objects with
 * array_of. rest_err words failures. Reads go through rest_get and work signed out. Writes need a
 * session and go through authed_insert, authed_delete or vote's remote procedure call.
 */
#include "cloud/forum.h"

#include "cloud/cloud_texts.h"
#include "cloud/session.h"
#include "platform/json.h"
#include "platform/text_util.h"

#include <optional>

namespace cloud::forum {

namespace {

// These are the select lists for reads and for the rows an insert answers with, so returned rows
// carry these keys.
constexpr const char* post_columns = "id,user_id,author,kind,title,body,status,votes,created_at";
constexpr const char* comment_columns = "id,user_id,author,body,created_at";

// `path` is taken without a leading slash and may carry its own query string.
Request rest_request(http::Method method, const std::string& path)
{
    Request request;
    request.method = method;
    request.path = "/rest/v1/" + path;
    return request;
}

// A list of rows: every answer the forum reads is one, and each row is a
// record.
Result<json> array_of(const std::string& body)
{
    // Invalid JSON fails with the reader's text. A valid answer that is not an array of objects
    // fails too: [{"id":1}, 3] fails on 3.
    auto value = TRY(json_io::read_json(body));
    if (!value.is_array())
        return fail(json_io::read_error(json_io::invalid_type(value, "a sequence")));
    for (const auto& row : value)
        if (!row.is_object())
            return fail(json_io::read_error(json_io::invalid_type(row, "a map")));
    return value;
}

std::string posts_path()
{
    // Ties in votes are broken by the newest creation time first.
    return std::string("feedback_posts?select=") + post_columns + "&order=votes.desc,created_at.desc";
}

} // namespace

json to_json(const ForumList& list)
{
    // Uses the camelCase key "votedIds", unlike the snake_case field name.
    return json{{"posts", list.posts}, {"votedIds", list.voted_ids}};
}

json to_json(const VoteResult& result)
{
    return json{{"voted", result.voted}, {"votes", result.votes}};
}

Result<VoteResult> vote_result_from(const json& value)
{
    // check_shape(2) makes both elements required in the array form. "voted" must be a boolean,
    // and "votes" an integer that fits in int64_t.
    json_io::Fields<"voted", "votes"> fields(value, "struct VoteResult");
    TRY(fields.check_shape(2));
    VoteResult result;
    result.voted = TRY(fields.boolean("voted"));
    result.votes = TRY(fields.i64("votes"));
    return result;
}

std::string author_from(std::string_view email)
{
    // Examples: " jo @x.org" gives "jo". With no '@', find returns npos and the whole trimmed
    // address is used. "@x.org" gives anon_author.
    auto author = text_util::trim(email.substr(0, email.find('@')));
    return author.empty() ? std::string(texts::anon_author) : std::string(author);
}

std::string rest_err(const Failure& failure)
{
    // Status 0 means no answer came. A 401 always asks the user to sign in again, whatever the
    // text. Any other status gives forum_error plus "STATUS): text".
    if (failure.status == 0)
        return std::string(texts::forum_unreachable) + failure.text;
    if (failure.status == 401)
        return std::string(texts::sign_in_again);
    return std::string(texts::forum_error) + std::to_string(failure.status) + "): " + failure.text;
}

std::string comments_path(std::string_view post_id)
{
    // Comments come oldest first.
    return "feedback_comments?post_id=eq." + encode(post_id) + "&select=" + comment_columns + "&order=created_at.asc";
}

std::string post_delete_path(std::string_view id)
{
    return "feedback_posts?id=eq." + encode(id);
}

std::string comment_delete_path(std::string_view id)
{
    return "feedback_comments?id=eq." + encode(id);
}

// Signed in, the user's token is the bearer. Signed out, key_as_bearer makes the publishable key
// the bearer.
Result<json> rest_get(const std::string& path)
{
    auto auth = TRY(current_auth());
    auto request = rest_request(http::Method::Get, path);
    request.key_as_bearer = true;
    auto body = send(request, auth ? &*auth : nullptr);
    if (!body)
        return fail(rest_err(body.error()));
    return array_of(*body);
}

Result<json> authed_insert(const std::string& path, const json& row)
{
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_to_post));
    auto request = rest_request(http::Method::Post, path);
    request.content_type = "application/json";
    // return=representation makes the backend answer with the inserted rows. An empty array fails,
    // and only the first row is returned.
    request.headers = {{"Prefer", "return=representation"}};
    request.body = row.dump();
    auto body = send(std::move(request), &*auth);
    if (!body)
        return fail(rest_err(body.error()));
    auto rows = TRY(array_of(*body));
    if (rows.empty())
        return fail(std::string(texts::server_returned_nothing));
    return rows.front();
}

Result<void> authed_delete(const std::string& path)
{
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_to_continue));
    // The answer's body is ignored, so a delete that matched no row still succeeds.
    auto sent = send(rest_request(http::Method::Delete, path), &*auth);
    if (!sent)
        return fail(rest_err(sent.error()));
    return {};
}

Result<ForumList> list()
{
    ForumList out;
    // Posts are fetched before the sign-in check, so a signed-out caller still gets them, with
    // voted_ids left empty.
    out.posts = TRY(rest_get(posts_path()));
    auto signed_in = TRY(current_auth());
    if (!signed_in)
        return out;
    // The query has no user filter, so which vote rows come back is left to the backend. Rows
    // without a string post_id are skipped.
    auto votes = TRY(rest_get("feedback_votes?select=post_id"));
    for (const auto& row : votes) {
        auto id = row.is_object() ? row.find("post_id") : row.end();
        if (id != row.end() && id->is_string())
            out.voted_ids.push_back(id->get<std::string>());
    }
    return out;
}

Result<json> create(const std::string& kind, const std::string& title, const std::string& body)
{
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_to_post));
    // Checked after the sign-in check, and matched exactly and in lowercase. A body that is empty
    // after trimming is allowed.
    if (kind != "bug" && kind != "feature" && kind != "question")
        return fail(std::string(texts::pick_category));
    auto trimmed_title = text_util::trim(title);
    if (trimmed_title.empty())
        return fail(std::string(texts::add_title));
    json row{{"user_id", auth->user_id},
             {"author", author_from(auth->email)},
             {"kind", kind},
             {"title", std::string(trimmed_title)},
             {"body", std::string(text_util::trim(body))}};
    return authed_insert(std::string("feedback_posts?select=") + post_columns, row);
}

Result<json> comment(const std::string& post_id, const std::string& body)
{
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_to_reply));
    auto trimmed = text_util::trim(body);
    if (trimmed.empty())
        return fail(std::string(texts::write_reply));
    // post_id is not checked here.
    json row{{"post_id", post_id},
             {"user_id", auth->user_id},
             {"author", author_from(auth->email)},
             {"body", std::string(trimmed)}};
    return authed_insert(std::string("feedback_comments?select=") + comment_columns, row);
}

Result<VoteResult> vote(const std::string& post_id)
{
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_to_vote));
    // No Prefer header is sent, and the answer must still be a JSON array.
    auto request = rest_request(http::Method::Post, "rpc/toggle_feedback_vote");
    request.content_type = "application/json";
    request.body = json{{"p_post", post_id}}.dump();
    auto body = send(std::move(request), &*auth);
    if (!body)
        return fail(rest_err(body.error()));
    auto rows = TRY(array_of(*body));
    std::optional<VoteResult> first;
    // Every row must read as a VoteResult, but only the first is returned. An empty array fails
    // with vote_failed.
    for (const auto& row : rows) {
        auto result = vote_result_from(row);
        if (!result)
            return fail(json_io::read_error(result.error()));
        if (!first)
            first = *result;
    }
    if (!first)
        return fail(std::string(texts::vote_failed));
    return *first;
}

} // namespace cloud::forum
