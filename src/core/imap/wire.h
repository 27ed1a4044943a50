#pragma once
// Small pieces of the IMAP wire form: command tags, quoting, base64.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu::imap {

// Six characters: four random bytes from the cryptographic generator, in
// unpadded base64url.
std::string newTag();

// True when every byte is printable ASCII (0x20..0x7E), so the text can go as a quoted string.
bool isQuotable(std::string_view s);
// A quoted string: a backslash before each backslash and double quote.
std::string quote(std::string_view s);

// ASCII letters compared without regard to case (atoms, mailbox names, capabilities).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Standard base64 alphabet with padding.
std::string base64Encode(std::string_view bytes);
// Strict decoding of standard, padded base64.
Result<std::string> base64Decode(std::string_view text);
// base64url without padding.
std::string base64UrlEncode(std::string_view bytes);

} // namespace yantu::imap
