#pragma once

// The administrator view: usage figures and the feedback users sent, with a
// signed one-hour address for each stored file. Whether the user is an
// administrator is the backend's decision (`is_admin`). Blocks on its
// requests; may run on any thread.

#include "cloud/request.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::admin {

struct RawAttachment {
    std::string path;
    std::string mime;
    std::string name;
};

struct FeedbackAttachment {
    std::string url;
    std::string mime;
    std::string name;
};

// A feedback row: as read with its stored files (RawFeedback), as answered
// with their signed addresses (FeedbackRow).
template <class File>
struct Feedback {
    std::string id;
    std::string message;
    std::optional<std::string> category;
    std::optional<std::string> email;
    std::optional<std::string> source;
    std::optional<std::string> platform;
    std::optional<std::string> app_version;
    std::string created_at;
    std::vector<File> attachments;
};
using RawFeedback = Feedback<RawAttachment>;
using FeedbackRow = Feedback<FeedbackAttachment>;

json to_json(const FeedbackAttachment& attachment);
json to_json(const FeedbackRow& row);

// The rows of an answer; the error is the reader's text.
Result<std::vector<RawFeedback>> rows_from(const json& value);

// Calls a remote function with `body` as the user of `token`; its JSON answer.
Result<json> rpc(const std::string& name, const json& body, const std::string& token);

// True only when a user is signed in and `is_admin` answers the JSON true.
Result<bool> check_admin();
// The answer of `admin_metrics`, unchanged.
Result<json> metrics();

// 0 asks for 1 row, more than 200 for 200.
uint32_t clamp_limit(uint32_t limit);

// A stored path as it goes into the signing address, each segment
// percent-encoded; none when a segment is empty, "." or "..".
std::optional<std::string> signing_path(std::string_view stored);

// The newest `limit` (clamped) rows, each file with a signed address; files
// that could not be signed are left out, rows never.
Result<std::vector<FeedbackRow>> list(const Auth& auth, uint32_t limit);
// The same for the signed-in user.
Result<std::vector<FeedbackRow>> list_feedback(uint32_t limit);

} // namespace cloud::admin
