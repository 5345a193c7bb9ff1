#pragma once

// The public board: posts, comments and votes kept in the cloud backend's
// REST tables. Reads work signed out; everything else needs the session,
// looked up afresh by each request (it may be refreshed in between). Rows
// pass through as the backend answers them. Every function blocks on its
// requests and may run on any thread.

#include "cloud/request.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::forum {

struct ForumList {
    json posts = json::array();
    std::vector<std::string> voted_ids;
};

struct VoteResult {
    bool voted = false;
    int64_t votes = 0;
};

json to_json(const ForumList& list);
json to_json(const VoteResult& result);

// Both keys required; other keys ignored.
Result<VoteResult> vote_result_from(const json& value);

// The part of the e-mail before the first at sign, trimmed; "anon" when empty.
std::string author_from(std::string_view email);

// The message for a failed request of the forum.
std::string rest_err(const Failure& failure);

// Paths under /rest/v1/. Ids are percent-encoded, so an id cannot add a
// filter or a parameter.
std::string comments_path(std::string_view post_id);
std::string post_delete_path(std::string_view id);
std::string comment_delete_path(std::string_view id);

// GET of a path under /rest/v1/: the rows of the JSON array answered. Signed
// out, the publishable key is the bearer.
Result<json> rest_get(const std::string& path);
// POST of one row; the first row the backend answers.
Result<json> authed_insert(const std::string& path, const json& row);
// DELETE; any success status counts, whether or not a row went.
Result<void> authed_delete(const std::string& path);

// Posts, most votes first, and the ids the signed-in user voted for.
Result<ForumList> list();
Result<json> create(const std::string& kind, const std::string& title, const std::string& body);
Result<json> comment(const std::string& post_id, const std::string& body);
// Toggles the user's vote on the post.
Result<VoteResult> vote(const std::string& post_id);

} // namespace cloud::forum
