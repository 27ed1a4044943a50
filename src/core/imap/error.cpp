#include "core/imap/error.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace yantu::imap {

bool isRetryableError(const Error* err)
{
    if (err == nullptr) return false;
    const std::string& text = err->message();
    // Microsoft 365 under load, its throttling, and the standard code (RFC 5530).
    for (std::string_view marker : {"Server Unavailable. 15", "Request is throttled", "[UNAVAILABLE]"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

bool isConnectionResetError(const Error* err)
{
    if (err == nullptr) return false;
    const std::string& text = err->message();
    // The last two are servers that broke the protocol: the connection they
    // left is of no use, a new one may do better.
    for (std::string_view marker : {"write tcp", "read tcp", "connection closed", "Not logged in",
                                    "unexpected continuation request", "responses that cannot be handled"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

std::optional<std::chrono::milliseconds> suggestedWait(const Error* err)
{
    if (err == nullptr) return std::nullopt;
    constexpr std::string_view marker = "Suggested Backoff Time: ";
    const std::string& text = err->message();
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const char* first = text.data() + at + marker.size();
    const char* last = text.data() + text.size();
    std::uint32_t ms = 0;
    auto parsed = std::from_chars(first, last, ms);
    if (parsed.ec != std::errc() || !std::string_view(parsed.ptr, last).starts_with(" millisecond"))
        return std::nullopt;
    // A server asking for more than ten minutes is not waited for longer than that.
    return std::chrono::milliseconds(std::min<std::uint32_t>(ms, 600'000));
}

} // namespace yantu::imap
