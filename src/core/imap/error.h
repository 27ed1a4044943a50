#pragma once
// How the retry executor sorts failures: by the kind and scope the error was
// given where the fact was known (the transport, the response parser, the
// sign-in), never by its text.
#include <chrono>
#include <optional>

#include "core/error.h"

namespace yantu::imap {

// The longest a single wait suggested by the server is honoured.
inline constexpr std::chrono::milliseconds kMaxSuggestedWait = std::chrono::minutes(10);

// The server is temporarily unavailable or throttling us: wait and try again.
bool isRetryableError(const Error* err);
// The connection is broken or logged out: reconnect and try again.
bool isConnectionResetError(const Error* err);
// The wait the server asks for before the next try, when it named one, at most kMaxSuggestedWait.
std::optional<std::chrono::milliseconds> suggestedWait(const Error* err);

} // namespace yantu::imap
