#pragma once
// The messages of a run that were not imported, saved as an archive the import
// reads again: a .tar.gz in the ".sbd" layout where each message sits in the
// mbox file of the mailbox it came from ("A/B" is the file "A.sbd/B", its
// parents directories only), with its own "From " line. Importing that file
// with the same import folder puts every message back where it belongs. One
// writer for the window and the CLI.
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "core/progress.h"

namespace yantu {

// Checks before a run that writeRefusedArchive can make `path` (see checkNewFile):
// without `replace` only a new file.
Result<void> checkRefusedArchive(const std::string& path, bool replace);

// Writes `messages`, in their order within each mailbox, to a new archive at
// `path` (or over the file there with `replace`), never through a link and
// never partly. Makes no file when there are no messages.
Result<void> writeRefusedArchive(const std::string& path, std::span<const std::shared_ptr<const RefusedMessage>> messages,
                                 bool replace);

} // namespace yantu
