#pragma once
// How the retry executor sorts failures: by case-sensitive substrings of the
// error's text, which the server, the IMAP client and the socket layer produce.
#include <chrono>
#include <optional>

#include "core/error.h"

namespace yantu::imap {

// The server is temporarily unavailable or throttling us: wait and try again.
bool isRetryableError(const Error* err);
// The connection is broken or logged out: reconnect and try again.
bool isConnectionResetError(const Error* err);
// The wait the server asks for before the next try, when its text names one
// (Microsoft 365: "Request is throttled. Suggested Backoff Time: 1500 milliseconds").
std::optional<std::chrono::milliseconds> suggestedWait(const Error* err);

} // namespace yantu::imap
