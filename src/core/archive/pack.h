#pragma once
// Writing a file (a gzip-compressed tar archive, a report) made whole or not at
// all: it is written under a temporary name in the folder of its final name and
// renamed there once complete, so a full disk or any other failure leaves no
// partial file behind, and a link at the final name is never followed.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace yantu {

// One entry of an archive being written.
struct PackedEntry {
    std::string name;  // its path in the archive, UTF-8, "/" between levels
    std::string bytes; // a file's content
    bool directory = false;
};

// Checks, before any work, that writeTarGz can make `path`: nothing is there
// (with `replace`, a regular file may be), nor a link, and its folder takes a
// new file (one is made there and removed). The error says which and why.
Result<void> checkNewFile(const std::string& path, bool replace);

// Writes the file that `write` fills through the open stream (its error ends
// the writing), with the same checks as checkNewFile made again first; without
// `replace` a file that appeared at `path` meanwhile stays as it was.
Result<void> writeWholeFile(const std::string& path, bool replace, const std::function<Result<void>(std::FILE*)>& write);

// Writes the archive (pax format, names in UTF-8) of the entries `next` hands
// over one at a time until it returns none, so only one is held at once, with
// writeWholeFile.
Result<void> writeTarGz(const std::string& path, bool replace, const std::function<std::optional<PackedEntry>()>& next);

} // namespace yantu
