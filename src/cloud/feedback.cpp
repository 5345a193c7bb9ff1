/*
 * Turns a feedback form read from JSON into file uploads and one database row. input_from reads
 * the form and its attachments. submit then trims and normalizes the message, category and source,
 * and looks up the current auth. It uploads each attachment in order through upload, which decodes
 * and checks the file, derives a folder from the time, length and name, and posts the bytes to
 * storage. The descriptions of the stored files go into one row posted to the feedback table. Any
 * failure returns at once, and files already uploaded are not removed.
 */
#include "cloud/feedback.h"

#include "cloud/cloud_texts.h"
#include "cloud/request.h"
#include "cloud/session.h"
#include "config/app_config.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <sodium.h>

#include <chrono>

namespace cloud::feedback {

namespace {

// All three fields are required strings, so the array form must hold exactly three elements to
// pass check_shape(3).
Result<Attachment> attachment_from(const json& value)
{
    json_io::Fields<"name", "mime", "bytes"> fields(value, "struct Attachment");
    TRY(fields.check_shape(3));
    Attachment out;
    out.name = TRY(fields.text("name"));
    out.mime = TRY(fields.text("mime"));
    out.bytes = TRY(fields.text("bytes"));
    return out;
}

// Matching is exact, so "Bug" or "" is stored as "other".
std::string normal_category(const std::string& category)
{
    for (const char* known : {"bug", "idea", "praise", "other"})
        if (category == known)
            return category;
    return "other";
}

// Appends the lowest `bytes` bytes of value, least significant first: value 0x0102 with bytes 3
// gives 02 01 00. Bytes above that count are dropped.
void append_le(std::string& out, unsigned __int128 value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i, value >>= 8)
        out += static_cast<char>(value & 0xFF);
}

// The decoded file, or the message for its name.
Result<std::string> checked_bytes(const Attachment& attachment)
{
    auto bytes = base64::decode(attachment.bytes);
    if (!bytes)
        return fail(std::string(texts::attachment) + attachment.name + std::string(texts::not_decoded));
    // Checked in order: undecodable, then empty, then too large. A file of exactly
    // max_attachment_bytes passes, because only a larger size fails.
    if (bytes->empty())
        return fail(std::string(texts::attachment) + attachment.name + std::string(texts::is_empty));
    if (bytes->size() > max_attachment_bytes)
        return fail(std::string(texts::attachment) + attachment.name + std::string(texts::over_limit));
    return std::move(*bytes);
}

// Taken by value, so its base64 text can be released before the decoded copy is sent. The returned
// JSON describes the stored object for the feedback row.
Result<json> upload(Attachment attachment, const std::optional<Auth>& auth)
{
    std::string bytes = TRY(checked_bytes(attachment));
    attachment.bytes = std::string(); // the base64 copy is no longer needed
    const uint64_t size = bytes.size();
    // Within one name and size, the folder changes with each nanosecond of the wall clock, so
    // repeated uploads of one file land in different folders.
    std::string dir = folder(clocks::wall_now(), size, attachment.name);
    std::string name = file_name(attachment.name);
    std::string mime = effective_mime(attachment.mime);

    Request request;
    request.method = http::Method::Post;
    request.path = "/storage/v1/object/feedback-attachments/" + encode(dir) + "/" + encode(name);
    request.content_type = mime;
    // Signed out, the publishable key is the bearer. Signed in, send uses the user's token
    // instead.
    request.key_as_bearer = true;
    request.body = std::move(bytes);
    auto sent = send(std::move(request), auth ? &*auth : nullptr);
    if (!sent)
        return fail(sent.error().message(texts::upload_unreachable, texts::upload_failed));
    // "path" omits the bucket, and "size" counts decoded bytes.
    return json{{"mime", mime}, {"name", attachment.name}, {"path", dir + "/" + name}, {"size", size}};
}

} // namespace

// check_shape(4) lets the array form hold four or five elements, so attachments may be left out.
// Category and message are required strings; email and source are none when absent or null.
Result<FeedbackInput> input_from(const json& value)
{
    json_io::Fields<"category", "message", "email", "source", "attachments"> fields(value, "struct FeedbackInput");
    TRY(fields.check_shape(4));
    FeedbackInput input;
    input.category = TRY(fields.text("category"));
    input.message = TRY(fields.text("message"));
    input.email = TRY(fields.opt_text("email"));
    input.source = TRY(fields.opt_text("source"));
    // An absent list leaves no attachments. The first item that does not read fails the whole
    // form.
    if (const json* list = fields.get("attachments")) {
        if (!list->is_array())
            return fail(fields.wrong_type(*list, "attachments", "a sequence"));
        for (const auto& item : *list) {
            auto attachment = TRY(attachment_from(item));
            input.attachments.push_back(std::move(attachment));
        }
    }
    return input;
}

// Example: "résumé.pdf" gives "r_sum_.pdf", because each two-byte é becomes a single `_`.
std::string file_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return "file";
    std::string out;
    for (size_t pos = 0; pos < name.size();) {
        // A character of several bytes becomes one `_`.
        auto step = utf8::decode(name, pos);
        unsigned char c = name[pos];
        // Only one-byte characters can be kept, so any byte of a longer sequence never passes the
        // ASCII test.
        bool kept = step.length == 1
            && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
        out += kept ? static_cast<char>(c) : '_';
        pos += step.length;
    }
    return out;
}

// Example: a time of 5'000'000'123 ns gives the prefix "5000_", followed by 12 hex characters from
// the digest.
std::string folder(clocks::WallTime at, uint64_t length, std::string_view name)
{
    auto since = at.time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A time before the epoch counts as 0, so the unsigned conversion below never sees a negative
    // value.
    if (ns < 0)
        ns = 0;
    std::string input;
    append_le(input, static_cast<unsigned __int128>(ns), 16);
    append_le(input, length, 8);
    input += name;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    return std::to_string(ns / 1'000'000) + "_" + text_util::hex_lower({reinterpret_cast<const char*>(digest), 6});
}

// "text/plain; charset=utf-8" is kept as given. "text/plain\n" and "" both give
// application/octet-stream.
std::string effective_mime(std::string_view mime)
{
    bool plain = !mime.empty();
    for (unsigned char c : mime)
        plain = plain && c >= 0x20 && c < 0x7F;
    return plain ? std::string(mime) : "application/octet-stream";
}

Result<void> submit(FeedbackInput input)
{
    std::string message(text_util::trim(input.message));
    // A message of only whitespace fails before any keychain read or upload.
    if (message.empty())
        return fail(std::string(texts::write_something));
    std::string category = normal_category(input.category);
    // Any source other than "landing", including an absent one, is recorded as "app".
    std::string source = input.source == "landing" ? "landing" : "app";
    auto auth = TRY(current_auth());

    json attachments = json::array();
    for (auto& attachment : input.attachments) {
        auto stored = TRY(upload(std::move(attachment), auth));
        attachments.push_back(std::move(stored));
    }

    // Email is added only when it is non-empty after trimming, and user_id only when signed in.
    json row{{"app_version", config::version}, {"attachments", std::move(attachments)}, {"category", category}};
    if (input.email) {
        std::string email(text_util::trim(*input.email));
        if (!email.empty())
            row["email"] = email;
    }
    row["message"] = message;
    row["platform"] = "macos";
    row["source"] = source;
    if (auth)
        row["user_id"] = auth->user_id;

    Request insert;
    insert.method = http::Method::Post;
    insert.path = "/rest/v1/feedback";
    insert.content_type = "application/json";
    insert.headers = {{"Prefer", "return=minimal"}};
    insert.body = row.dump();
    // key_as_bearer is not set here, so a signed-out insert sends only the apikey header, with no
    // Authorization.
    auto sent = send(std::move(insert), auth ? &*auth : nullptr);
    if (!sent)
        return fail(sent.error().message(texts::insert_unreachable, texts::insert_failed));
    return {};
}

} // namespace cloud::feedback
