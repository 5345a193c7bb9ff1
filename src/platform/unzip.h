#pragma once

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Unpacks archives that came from elsewhere (a code backup, an update
// package) without letting one write outside the folder it is unpacked into.
namespace unzip {

struct Options {
    // The first path component every entry must have; empty: any, as long as
    // it is the same for all.
    std::string top;
    size_t max_entries = 200000;
    // Bounds both the sizes the entries claim and what lands on disk.
    uint64_t max_bytes = uint64_t(8) << 30;
};

// Reads the archive's central directory first and refuses the whole archive,
// writing nothing, when it is not a zip or an entry is absolute, has an empty,
// "." or ".." component (a folder's trailing "/" is fine), holds a backslash
// or NUL, lies outside `top`, is a link, a special file or encrypted, or when
// the entries pass the limits. Otherwise creates `into` (which must not exist;
// mode 0700), unpacks with `unzip`, and checks every path under `into` with
// lstat: regular files and folders only, within the limits. On any failure
// `into` is gone again. Answers the top folder's name.
Result<std::string> extract_checked(const std::filesystem::path& archive, const std::filesystem::path& into,
                                    const Options& options = {});

} // namespace unzip
