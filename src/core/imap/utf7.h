#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace yantu::imap {

// A UTF-8 mailbox name in modified UTF-7 (RFC 3501, 5.1.3): printable ASCII
// stands for itself, "&" becomes "&-", every run of other characters becomes "&",
// the unpadded base64 (alphabet ending "+,") of its UTF-16BE form, and "-".
// Bytes that are not valid UTF-8 are taken as U+FFFD.
std::string encodeMailboxName(std::string_view utf8);

// The UTF-8 form of a name the server sent in modified UTF-7, so that encoding
// it again gives back the same bytes; nothing when it is not valid modified
// UTF-7 (a bare "&" run, bad base64, a lone surrogate, a control character).
std::optional<std::string> decodeMailboxName(std::string_view mutf7);

} // namespace yantu::imap
