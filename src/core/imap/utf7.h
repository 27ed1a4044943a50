#pragma once
#include <string>
#include <string_view>

namespace yantu::imap {

// A UTF-8 mailbox name in modified UTF-7 (RFC 3501, 5.1.3): printable ASCII
// stands for itself, "&" becomes "&-", every run of other characters becomes "&",
// the unpadded base64 (alphabet ending "+,") of its UTF-16BE form, and "-".
// Bytes that are not valid UTF-8 are taken as U+FFFD.
std::string encodeMailboxName(std::string_view utf8);

} // namespace yantu::imap
