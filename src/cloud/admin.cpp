/*
 * Fetches the administrator's data from the backend. list reads the newest feedback rows, checks
 * each row and its attachments with row_from and attachment_from, and then swaps every stored
 * attachment path for a signed address from signed_url. rpc posts a JSON body to a named remote
 * function and parses the answer. check_admin, metrics and list_feedback look up the current
 * sign-in first. Without one, check_admin answers false and the other two fail with the sign-in
 * text.
 */
#include "cloud/admin.h"

#include "cloud/cloud_texts.h"
#include "cloud/session.h"
#include "platform/json.h"

#include <algorithm>

namespace cloud::admin {

namespace {

Result<RawAttachment> attachment_from(const json& value)
{
    json_io::Fields<"path", "mime", "name"> fields(value, "struct RawAttachment");
    TRY(fields.check_shape());
    RawAttachment out;
    // An empty path is later skipped by list instead of being signed.
    out.path = TRY(fields.text_or_empty("path"));
    out.mime = TRY(fields.text_or_empty("mime"));
    out.name = TRY(fields.text_or_empty("name"));
    return out;
}

Result<RawFeedback> row_from(const json& value)
{
    json_io::Fields<"id", "message", "category", "email", "source", "platform", "app_version", "created_at",
                    "attachments">
        fields(value, "struct RawFeedback");
    TRY(fields.check_shape());
    RawFeedback row;
    row.id = TRY(fields.text("id"));
    row.message = TRY(fields.text_or_empty("message"));
    row.category = TRY(fields.opt_text("category"));
    row.email = TRY(fields.opt_text("email"));
    row.source = TRY(fields.opt_text("source"));
    row.platform = TRY(fields.opt_text("platform"));
    row.app_version = TRY(fields.opt_text("app_version"));
    row.created_at = TRY(fields.text("created_at"));
    // An absent or null list leaves no attachments, while any other non-array value fails the row.
    // One bad attachment also fails its whole row.
    if (const json* list = fields.get("attachments"); list && !list->is_null()) {
        if (!list->is_array())
            return fail(fields.wrong_type(*list, "attachments", "a sequence"));
        for (const auto& item : *list) {
            auto attachment = TRY(attachment_from(item));
            row.attachments.push_back(std::move(attachment));
        }
    }
    return row;
}

json optional_text(const std::optional<std::string>& text)
{
    // A missing value still writes its key, with JSON null.
    return text ? json(*text) : json(nullptr);
}

// The file's signed address; none when it could not be had.
std::optional<std::string> signed_url(const Auth& auth, const std::string& stored)
{
    // An unsafe stored path is never sent to the signing request.
    auto path = signing_path(stored);
    if (!path)
        return std::nullopt;
    Request request;
    request.method = http::Method::Post;
    request.path = "/storage/v1/object/sign/feedback-attachments/" + *path;
    request.content_type = "application/json";
    // 3600 seconds, so each signed address lasts one hour.
    request.body = R"({"expiresIn":3600})";
    auto body = send(std::move(request), &auth);
    if (!body)
        return std::nullopt;
    // A body that does not parse becomes a null value, which fails the object check and gives
    // none.
    auto value = json_io::parse(*body).value_or(json());
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find("signedURL");
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    // The answer's signedURL is relative to /storage/v1, so the full address is the base, that
    // prefix and the answer's text.
    return base_url() + "/storage/v1" + it->get<std::string>();
}

} // namespace

json to_json(const FeedbackAttachment& attachment)
{
    return json{{"url", attachment.url}, {"mime", attachment.mime}, {"name", attachment.name}};
}

json to_json(const FeedbackRow& row)
{
    return json{{"id", row.id},
                {"message", row.message},
                {"category", optional_text(row.category)},
                {"email", optional_text(row.email)},
                {"source", optional_text(row.source)},
                {"platform", optional_text(row.platform)},
                {"app_version", optional_text(row.app_version)},
                {"created_at", row.created_at},
                {"attachments", json_list(row.attachments)}};
}

Result<std::vector<RawFeedback>> rows_from(const json& value)
{
    // The answer must be an array; the first bad row fails the whole answer, with its error
    // wrapped by read_error.
    if (!value.is_array())
        return fail(json_io::read_error(json_io::invalid_type(value, "a sequence")));
    std::vector<RawFeedback> rows;
    for (const auto& item : value) {
        auto row = row_from(item);
        if (!row)
            return fail(json_io::read_error(row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<json> rpc(const std::string& name, const json& body, const std::string& token)
{
    // Only the token is filled in; the other two fields stay empty.
    Auth auth{token, {}, {}};
    Request request;
    request.method = http::Method::Post;
    // The function name is encoded before it becomes part of the path.
    request.path = "/rest/v1/rpc/" + encode(name);
    request.content_type = "application/json";
    request.body = body.dump();
    auto answer = send(std::move(request), &auth);
    if (!answer)
        return fail(answer.error().message("rpc " + name + " unreachable: ", "rpc " + name + " failed ("));
    auto value = json_io::read_json(*answer);
    if (!value)
        return fail("rpc " + name + " bad json: " + value.error());
    return std::move(*value);
}

Result<bool> check_admin()
{
    auto auth = TRY(current_auth());
    // No signed-in user is an answer of false, not a failure.
    if (!auth)
        return false;
    auto answer = TRY(rpc("is_admin", json::object(), auth->access_token));
    // Only the JSON boolean true counts; the string "true" or any other value gives false.
    return answer == json(true);
}

Result<json> metrics()
{
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_required));
    return rpc("admin_metrics", json::object(), auth->access_token);
}

uint32_t clamp_limit(uint32_t limit)
{
    // For example, 0 becomes 1, 500 becomes 200, and 50 stays 50.
    return std::clamp<uint32_t>(limit, 1, 200);
}

std::optional<std::string> signing_path(std::string_view stored)
{
    // For example, "a/b c" gives "a/" and then the encoded "b c". "a//b", "/a", "a/" and "" each
    // give none, because each has an empty segment.
    std::string out;
    size_t start = 0;
    while (true) {
        size_t end = stored.find('/', start);
        // When no slash remains, the segment runs to the end of the text.
        auto segment = stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return std::nullopt;
        // A slash is added only between segments, never in front of the first.
        out += (out.empty() ? "" : "/") + encode(segment);
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

Result<std::vector<FeedbackRow>> list(const Auth& auth, uint32_t limit)
{
    Request request;
    // Newest first by created_at, with at most the clamped number of rows.
    request.path = "/rest/v1/feedback?select=*&order=created_at.desc&limit=" + std::to_string(clamp_limit(limit));
    auto body = send(request, &auth);
    if (!body)
        return fail(body.error().message(texts::rows_unreachable, texts::rows_failed));
    auto value = json_io::read_json(*body);
    if (!value)
        return fail(std::string(texts::rows_bad_json) + value.error());
    auto raw = rows_from(*value);
    // A row that does not match the expected shape gets the same bad-JSON prefix as a body that
    // does not parse.
    if (!raw)
        return fail(std::string(texts::rows_bad_json) + raw.error());

    std::vector<FeedbackRow> rows;
    rows.reserve(raw->size());
    for (auto& in : *raw) {
        // The attachments are moved out first, because the row's other fields are moved into the
        // new FeedbackRow.
        std::vector<RawAttachment> stored = std::move(in.attachments);
        FeedbackRow row{std::move(in.id),          std::move(in.message),    std::move(in.category),
                        std::move(in.email),       std::move(in.source),     std::move(in.platform),
                        std::move(in.app_version), std::move(in.created_at), {}};
        for (const auto& attachment : stored) {
            // A file without a stored path is dropped without any request.
            if (attachment.path.empty())
                continue;
            // A file whose signing fails is left out, but its row is kept.
            if (auto url = signed_url(auth, attachment.path))
                row.attachments.push_back({std::move(*url), attachment.mime, attachment.name});
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<FeedbackRow>> list_feedback(uint32_t limit)
{
    auto auth = TRY(current_auth());
    if (!auth)
        return fail(std::string(texts::sign_in_required));
    return list(*auth, limit);
}

} // namespace cloud::admin
