#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reads and crash-safe writes. Every stored file goes through
// write_atomic, so a crash mid-write leaves the old file whole.
namespace fs {

// The file's bytes; the operating system's error text on failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `content` to a new file in the same folder and renames it over
// `path`. The folder must exist. With `mode` the file is created with exactly
// those permission bits (so a secret is never readable by others, not even
// for a moment); without it the usual 0666 less the umask applies.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view content,
                          std::optional<mode_t> mode = std::nullopt);

// The same inside an already opened folder: `name` is one path component,
// and the new file and the rename both stay in that folder whatever happens
// to the path that led to it.
Result<void> write_atomic_at(int dir_fd, const std::string& name, std::string_view content,
                             std::optional<mode_t> mode = std::nullopt);

// The rest of an open file's bytes.
Result<std::string> read_all(int fd);

// `count` bytes from the system's random source (/dev/urandom); the error is
// the system's reason.
Result<std::string> system_random(size_t count);

// The hidden name a temporary file or folder beside `name` takes while it is
// written: "." + name + ".tmp-" + suffix (random letters and digits).
std::string temporary_name(std::string_view name, std::string_view suffix);
// Whether a file name has that form, so start-up can sweep what a killed
// process left behind.
bool is_temporary_name(std::string_view name);

// Copies a folder's tree into `dst` (made when missing): folders (following
// links to folders) and files (content and permissions, following links to
// files); stops at the first error.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

// Stored JSON: pretty is two-space indentation, compact has no white space;
// neither ends with a line feed. Use `json` where the field order matters.
enum class JsonStyle { Pretty, Compact };

template <class Json>
Result<std::string> dump(const Json& value, JsonStyle style)
{
    try {
        return value.dump(style == JsonStyle::Pretty ? 2 : -1);
    } catch (const std::exception& e) {
        // Only text that is not UTF-8 gets here.
        return fail(e.what());
    }
}

template <class Json>
Result<void> write_json(const std::filesystem::path& path, const Json& value, JsonStyle style,
                        std::optional<mode_t> mode = std::nullopt)
{
    auto text = TRY(dump(value, style));
    return write_atomic(path, text, mode);
}

} // namespace fs
