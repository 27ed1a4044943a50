/*
 * Sorts failures by kind and scope so that no error is both retryable and a connection reset.
 */
#include "core/imap/error.h"

#include <algorithm>

namespace yantu::imap {

bool isRetryableError(const Error* err)
{
    return err != nullptr && err->is(ErrorKind::RetryAfterWait) && !err->is(ErrorScope::Connection);
}

bool isConnectionResetError(const Error* err)
{
    return err != nullptr && err->is(ErrorScope::Connection) &&
           (err->is(ErrorKind::RetryNow) || err->is(ErrorKind::RetryAfterWait));
}

std::optional<std::chrono::milliseconds> suggestedWait(const Error* err)
{
    if (err == nullptr || !err->suggestedWait()) return std::nullopt;
    // A server asking for 15 minutes yields 10 here; the error itself keeps the uncapped value.
    return std::min(*err->suggestedWait(), kMaxSuggestedWait);
}

} // namespace yantu::imap
