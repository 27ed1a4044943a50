#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace yantu {

class StoredNames;

struct ExtractOptions {
    // Bytes free for this process on the file system of a folder; empty: asked of
    // the system. A failing probe skips the check.
    std::function<Result<std::uintmax_t>(const std::string &dir)> freeSpace;
    // Room that must stay free beyond each file written.
    std::uintmax_t spareBytes = 32u << 20;
    // Receives the stored name of every level written (see StoredNames).
    StoredNames *names = nullptr;
    // Told of each entry passed over because it is not a regular file or a
    // directory: its name in the archive and its kind ("symbolic link", ...).
    std::function<void(const std::string &name, const char *kind)> notWritten;
};

// Unpacks the gzip-compressed tar archive at `path` into `destPath`, creating it
// if needed. Only regular files and directories are written, directories owner
// only; links, devices, FIFOs and other kinds are passed over. Entry names are
// split at "/" and each level stored under the name StoredNames gives it. An entry
// that would land outside `destPath`, or a file that would leave less than its
// size plus `spareBytes` free, ends the extraction with an error. Files already
// written stay; the caller owns the folder. The error is the failing operation's
// own text.
Result<void> extractTarGz(const std::string &path, const std::string &destPath, const ExtractOptions &options = {});

} // namespace yantu
