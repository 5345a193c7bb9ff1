#pragma once

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Unpacks archives that came from elsewhere (a code backup, an update
// package) without letting one write outside the folder it is unpacked into.
namespace unzip {

struct Options {
    // The first path component every entry must have; empty: any, as long as
    // it is the same for all.
    std::string top;
    size_t max_entries = 200000;
    // Bounds both the sizes the entries claim and the bytes really written.
    uint64_t max_bytes = uint64_t(8) << 30;
    // Entries at these paths ("workspace/.git/hooks") or beneath them are
    // checked like every other but never written.
    std::vector<std::string> left_out;
};

// Reads the archive's central directory first and refuses the whole archive,
// writing nothing, when it is not a zip or an entry is absolute, has an empty,
// "." or ".." component (a folder's trailing "/" is fine), holds a backslash
// or NUL, lies outside `top`, is named twice, is a link or a special file by
// its mode bits (whoever made it), is encrypted or packed other than stored
// or deflated, or when the sizes the entries declare pass the limits.
// Otherwise creates `into` (which must not exist; mode 0700) and writes each
// entry itself, as a regular file or a folder, counting the bytes it really
// writes: an entry that inflates past its declared size, or the total past
// `max_bytes`, stops the unpacking at once and refuses the archive. Last,
// every path under `into` is checked with lstat. On any failure `into` is
// gone again. Answers the top folder's name.
Result<std::string> extract_checked(const std::filesystem::path& archive, const std::filesystem::path& into,
                                    const Options& options = {});

} // namespace unzip
