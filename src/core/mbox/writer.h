#pragma once
// Messages written back to an mbox file that readMboxFile reads again, each as
// it was: a "From " separator line, the message with every line that begins
// "From " quoted as ">From ", then one empty line. (A line that already began
// ">From " reads back as "From ": the mbox form the reader follows cannot tell
// the two apart.)
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu {

// The whole file at `path` (a UTF-8 path text), replaced if it exists.
Result<void> writeMboxFile(const std::string& path, std::span<const std::string_view> messages);

// The bytes writeMboxFile writes for `messages`.
std::string mboxBytes(std::span<const std::string_view> messages);

} // namespace yantu
