#pragma once

// Feedback from the application: each attached file goes to the storage
// bucket `feedback-attachments` in a folder of its own, then one row goes to
// the `feedback` table. Signed in or out; signed in, the row names the user.
// Blocks on its requests; may run on any thread.

#include "platform/clocks.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::feedback {

struct Attachment {
    std::string name;
    std::string mime;  // may be empty
    std::string bytes; // standard base64
};

struct FeedbackInput {
    std::string category;
    std::string message;
    std::optional<std::string> email;
    std::optional<std::string> source;
    std::vector<Attachment> attachments;
};

// The form from an object or from an array of its fields in order; the
// error is the argument error's reason.
Result<FeedbackInput> input_from(const json& value);

// Above this many decoded bytes a file is refused.
inline constexpr size_t max_attachment_bytes = 10 * 1024 * 1024;

// The name as a file name in the bucket: every character but ASCII letters,
// digits, `-` and `.` becomes one `_`; empty, "." and ".." give "file".
std::string file_name(std::string_view name);

// The folder of one upload: milliseconds since the epoch, `_`, and the first
// six bytes in hex of SHA-256 over the time in nanoseconds (16 bytes, least
// significant first), the decoded length (8 bytes, the same) and the name.
std::string folder(clocks::WallTime at, uint64_t length, std::string_view name);

// The media type an upload is sent and recorded with: the given one, or
// application/octet-stream when it is empty or holds control or non-ASCII
// characters (it becomes a header).
std::string effective_mime(std::string_view mime);

// Checks the form, uploads the files one by one (each checked just before
// its upload) and inserts the row. Files already uploaded stay when a later
// step fails.
Result<void> submit(FeedbackInput input);

} // namespace cloud::feedback
