#include "core/imap/error.h"

#include <string_view>

namespace yantu::imap {

bool isRetryableError(const Error* err)
{
    return err != nullptr && err->message().find("Server Unavailable. 15") != std::string::npos;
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

} // namespace yantu::imap
