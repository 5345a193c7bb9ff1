#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The one reader of a stored JSON file, for whatever may change it, show it
// or send it on.
namespace stored_json {

// A stored file that is there but cannot be used: "Couldn't read {name}:
// {reason}. It was left as it is." The file goes by its name alone: the data
// folder's path is no part of what the user is told (the message says what
// the file belongs to where its caller knows).
inline constexpr std::string_view cant_read = "Couldn't read ";
inline constexpr std::string_view cant_read_end = ". It was left as it is.";
inline constexpr std::string_view not_a_regular_file = "it is not a regular file";
// The parser's own text means nothing to the user: a stored file that does
// not read as JSON (cut short, garbled, nested past the reader's limits) is
// damaged.
inline constexpr std::string_view damaged = "damaged (not valid JSON)";

// The file's bytes, none when it does not exist. Refuses, with the bare
// reason, what is not a regular file (a folder, or a pipe, never waited on).
Result<std::optional<std::string>> read_text(const std::filesystem::path& file);
// The file parsed: none when it does not exist; a failure naming the file when it exists
// and cannot be read or parsed (a folder or a pipe in its place, a file cut
// short, nesting too deep). Never blocks on a pipe and writes nothing, so a
// caller that fails here leaves the file as it is. `unique` picks objects
// that must not name a key twice (none when empty).
Result<std::optional<json>> read(const std::filesystem::path& file, const json_io::UniqueKeys& unique = {});
// The same over text the caller read itself (beneath a workspace, say):
// `text` none means the file does not exist; `file` names it in a message.
Result<std::optional<json>> parse(const std::filesystem::path& file, const std::optional<std::string>& text,
                                  const json_io::UniqueKeys& unique = {});
// The message for a stored file that exists and cannot be used: it names the
// file by its name and says why (a field of the wrong type, say).
std::string unreadable(const std::filesystem::path& file, std::string_view reason);
// The reason for a value of the wrong type where `expected` belongs:
// "invalid type: {type}, expected {expected}".
std::string wrong_type(const json& value, std::string_view expected);

} // namespace stored_json
