#pragma once
#include <string>

#include "core/error.h"

namespace yantu {

// Unpacks the gzip-compressed tar archive at `path` into `destPath`, creating it
// (0755) if needed. Only regular files (0666) and directories (the entry's
// permission bits) are written; links, devices, FIFOs and other kinds are passed
// over. An entry that would land outside `destPath` ends the extraction with an
// error. Files already written stay; nothing is rolled back. The error is the
// failing operation's own text.
Result<void> extractTarGz(const std::string& path, const std::string& destPath);

} // namespace yantu
