#pragma once
#include <string>

#include "core/error.h"
#include "core/message.h"
#include "core/progress.h"

namespace yantu {

// Describes a message the server refused: one error report through cb, with the
// append error in the status text and French Markdown details naming the sender,
// recipient, subject and date, so the user can find the message in the archive.
// The report also carries the message itself, its fields, its "From " line and
// `mailbox` (below the import folder, "/" between levels) as a RefusedMessage,
// so the window can list it and both front ends can save it where it belongs.
// Reads the header from the reader's current position (the caller rewinds it).
// Parse failures of its own are error-level log entries, never a second report.
void treatMailImportError(const Error& err, const ProgressCallback& cb, const MessageReader& reader,
                          const std::string& mailbox = {});

} // namespace yantu
