#pragma once
// The date a message keeps on the server when the user asks for original dates.
#include <optional>
#include <string>

#include "core/message.h"

namespace yantu {

// The IMAP date-time ("dd-Mon-yyyy hh:mm:ss +zzzz") of the message's own Date
// field, in the field's zone; else of its mbox separator line, read as UTC;
// nothing when neither holds a usable date (the import time is used then).
std::optional<std::string> originalDate(const MessageReader& message);

} // namespace yantu
