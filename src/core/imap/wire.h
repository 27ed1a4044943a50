#pragma once
// Small pieces of the IMAP wire form: command tags and quoting (base64 is core/base64.h).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"

namespace yantu::imap {

// Six characters: four random bytes from the cryptographic generator, in
// unpadded base64url.
std::string newTag();

// True when every byte is printable ASCII (0x20..0x7E), so the text can go as a quoted string.
bool isQuotable(std::string_view s);
// A quoted string: a backslash before each backslash and double quote.
std::string quote(std::string_view s);

// A wait as the retry notice and the time-out texts print it: "1.234s", "2s", "1m4.005s".
std::string formatWait(std::chrono::milliseconds wait);

} // namespace yantu::imap
