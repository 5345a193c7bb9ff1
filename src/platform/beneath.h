#pragma once

#include "platform/fd.h"
#include "platform/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Files beneath a folder whose contents others control (a project's
// workspace, which the agent edits): every path is resolved at the moment of
// use, relative to the opened folder, and no link is followed on the way, so
// a link planted anywhere in the path (or a folder swapped for one while we
// work) can never make us read or write outside. The kernel does it with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where it has it; elsewhere
// the path is opened one component at a time with O_NOFOLLOW.
//
// `relative` is a "/"-separated path inside the folder; "." and empty
// components are skipped, and an absolute path or a ".." component is
// refused. Every function may be called from any thread.
namespace beneath {

// The message for a path that leaves its folder or passes through a link.
inline constexpr std::string_view outside = "The path leaves its folder or passes through a link.";

// Why a file beneath the folder could not be opened or replaced, for
// callers that tell a refused path apart from the system's refusals.
struct Error {
    enum class Kind {
        Outside, // the path leaves its folder or passes through a link: `outside`
        System,  // the system's refusal, in its words
    };
    Kind kind = Kind::System;
    int code = 0; // the errno, where one is known
    std::string message;
};

// A descriptor that closes itself.
using Fd = fd::Fd;

// The folder `root` itself. Its own path is ours and trusted, so links in it
// are followed; it must exist.
Result<Fd> open_root(const std::filesystem::path& root);

// The folder at `relative` beneath `dir` (".", or "", is `dir` again).
Result<Fd> open_dir(const Fd& dir, std::string_view relative);

// An existing regular file at `relative` beneath `dir`, open for reading.
// A folder is refused as "Is a directory", anything else that is not a
// regular file (a pipe, a device) as "Invalid argument", before it could
// block.
Result<Fd, Error> open_regular(const Fd& dir, std::string_view relative);

// The rest of an open file's bytes.
Result<std::string> read_all(const Fd& file);

// The last `max_bytes` of an open regular file (all of it when it is no
// longer) and whether that is the whole file; fewer bytes when the file
// shrank meanwhile.
struct End {
    std::string bytes;
    bool whole = true;
};
Result<End> read_end(const Fd& file, size_t max_bytes);
// The first `max_bytes` of an open file (all of it when it is shorter).
Result<std::string> read_start(const Fd& file, size_t max_bytes);

// Empties the regular file at `relative` beneath `dir` in place. A missing
// name, a link, or a pipe nobody reads is no file to empty and is left as it
// is, as is anything else that is not a regular file; opening never blocks.
Result<void> truncate(const Fd& dir, std::string_view relative);

// Creates an empty file at `relative` beneath `dir` with `mode`, only when
// nothing at all stands at that name: then the error's code is EEXIST.
Result<void, Error> create_new(const Fd& dir, std::string_view relative, mode_t mode);

// Replaces the file at `relative` beneath `dir` whole: a new file in the same
// folder, renamed over the name in that folder, so a link at the name is
// replaced, never written through, and a crash leaves the old file whole.
// With `mode` the new file has exactly those bits from its creation.
Result<void, Error> write_atomic(const Fd& dir, std::string_view relative, std::string_view content,
                                 std::optional<mode_t> mode = std::nullopt);

// Makes every missing folder of `relative` beneath `dir` and answers the last.
Result<Fd> make_dirs(const Fd& dir, std::string_view relative);

// One entry of a folder, as it is (a link is a link, never its target).
struct Entry {
    enum class Type { File, Folder, Link, Other };
    std::string name;
    Type type = Type::Other;
};
// The entries of the folder at `relative` beneath `dir`, in the order the
// folder lists them, without "." and "..".
Result<std::vector<Entry>> list(const Fd& dir, std::string_view relative);

// What stands at `relative` beneath `dir`, a link as a link; none when
// nothing does or it cannot be reached.
std::optional<Entry::Type> type_of(const Fd& dir, std::string_view relative);

// Removes the file, link (never its target) or other non-folder at
// `relative` beneath `dir`; a folder is refused as "Is a directory".
Result<void> remove_file(const Fd& dir, std::string_view relative);

// Whole-path shorthands that open `root` first.
Result<std::string> read_file(const std::filesystem::path& root, std::string_view relative);
Result<void> write_file(const std::filesystem::path& root, std::string_view relative, std::string_view content,
                        std::optional<mode_t> mode = std::nullopt);

// Why read_small refused a file that is there.
inline constexpr std::string_view not_regular = "It is not a regular file.";
inline constexpr std::string_view too_large = "It is larger than ";
inline constexpr std::string_view not_text = "It is not UTF-8 text.";

// What a file read with read_small or read_tail must hold: any bytes, or
// UTF-8 text (else refused as `not_text`).
enum class Content { Bytes, Text };

// A file of a folder others write (the workspace the agent edits), read
// whole and at once: a regular file, reached with no link on the way, of at
// most `max_bytes`. None when nothing stands at that name (nor the folder
// itself). A pipe or device is refused before it could block or flood the
// reader; each refusal is a sentence for the caller to put after the
// file's name.
Result<std::optional<std::string>, Error> read_small(const std::filesystem::path& root, std::string_view relative,
                                                     size_t max_bytes, Content content = Content::Bytes);
Result<std::optional<std::string>, Error> read_small(const Fd& dir, std::string_view relative, size_t max_bytes,
                                                     Content content = Content::Bytes);

// A file of a folder others write, opened as read_small reads it (refused
// past `max_bytes`, and so on), for a caller that reads it in parts: with
// its size when it was opened. None when nothing stands at that name.
struct Opened {
    Fd file;
    size_t size = 0;
};
Result<std::optional<Opened>, Error> open_small(const std::filesystem::path& root, std::string_view relative,
                                                size_t max_bytes);
Result<std::optional<Opened>, Error> open_small(const Fd& dir, std::string_view relative, size_t max_bytes);

// The file's first `size` bytes (fewer when it shrank meanwhile) as standard
// base64, written onto the end of `out` a part at a time, so its bytes are
// never held whole beside their text. The room for it is reserved in `out`
// first, so the text is written in place.
Result<void> append_base64(const Opened& opened, std::string& out);

// The same for a file whose end is what counts (a log): a longer file is no
// refusal, its last `max_bytes` are read. Text read from the middle starts
// at the first whole character.
Result<std::optional<End>, Error> read_tail(const std::filesystem::path& root, std::string_view relative,
                                            size_t max_bytes, Content content = Content::Bytes);

// The limits fitting each kind of file the agent can write.
// A screenshot of the largest simulator or an icon, with room to spare.
inline constexpr size_t image_limit = 16u << 20;
// A source file, as the code view reads one.
inline constexpr size_t source_limit = 512u << 10;

// "Couldn't read {relative} in the workspace: {why}", for a file of the
// workspace that is there but was refused or could not be read.
inline constexpr std::string_view cant_read = "Couldn't read ";
inline constexpr std::string_view in_workspace = " in the workspace: ";
std::string not_read(std::string_view relative, const Error& error);

// Tests run every case both ways: by default the kernel's resolution is used
// where it exists; with `true` the component walk is used everywhere.
void force_component_walk(bool on);

} // namespace beneath
