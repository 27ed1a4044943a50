#pragma once
// How the retry executor sorts failures: by case-sensitive substrings of the
// error's text, which the server, the IMAP client and the socket layer produce.
#include "core/error.h"

namespace yantu::imap {

// The server is temporarily unavailable: wait and try again.
bool isRetryableError(const Error* err);
// The connection is broken or logged out: reconnect and try again.
bool isConnectionResetError(const Error* err);

} // namespace yantu::imap
