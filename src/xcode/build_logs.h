#pragma once

#include "core/app.h"
#include "platform/answer_budget.h"
#include "platform/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The logs a build and a launch leave in the workspace's build folder, and
// the launch's screenshot. Any thread may call any function.
namespace build_logs {

inline constexpr std::string_view build_log_name = "build.log";
inline constexpr std::string_view console_log_name = "console.log";
inline constexpr std::string_view console_stdout_name = "console-stdout.log";
inline constexpr std::string_view thumbnail_name = "thumbnail.png";
inline constexpr size_t build_log_limit = 400'000;
inline constexpr size_t console_log_limit = 200'000;

// Enough bytes to hold the last `limit` characters (at most four bytes each)
// whatever character the read starts in: what a cut log reads from its end.
constexpr size_t tail_bytes(size_t limit)
{
    return 4 * limit + 3;
}

// The last build's output and the app's console, cut to their last `limit`
// characters when long. Only the end of a file that such a cut keeps is
// read, so a huge log costs no more than a small one. A build log that is
// there and cannot be read (a pipe, not UTF-8) is a failure naming it; only
// a missing one is "no build log yet".
Result<std::string> read_build_log(const app::App& app, std::string_view id);
Result<std::string> read_console_log(const app::App& app, std::string_view id);
// Hands the log to the text editor (`open -t`).
Result<void> open_build_log(const app::App& app, std::string_view id);
Result<void> open_console_log(const app::App& app, std::string_view id);
// "build" empties the build log; any other value the two console logs. Only
// regular files are emptied: a link at a log's name is left alone.
Result<void> clear_log(const app::App& app, std::string_view id, std::string_view which);
// The last launch's screenshot in standard base64, with the share of the
// answers' budget its text holds (taken before the file is read, waiting
// its turn); none when nothing (or a link) stands at its name, a failure
// naming it when it is there but cannot be read (not a regular file, larger
// than an image).
struct Thumbnail {
    std::string base64;
    answer_budget::Share share;
};
Result<std::optional<Thumbnail>> project_thumbnail(const app::App& app, std::string_view id);

} // namespace build_logs
