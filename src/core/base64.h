#pragma once
// The one base64 codec (RFC 4648): SASL exchanges, PKCE, RFC 2047 "B" words and
// the modified base64 of IMAP mailbox names all go through it.
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu {

// Standard alphabet with padding.
std::string base64Encode(std::string_view bytes);
// Strict decoding of standard, padded base64: anything else is an error naming
// the first bad byte.
Result<std::string> base64Decode(std::string_view text);
// base64url without padding.
std::string base64UrlEncode(std::string_view bytes);

} // namespace yantu
