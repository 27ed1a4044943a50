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
    for (std::string_view marker : {"write tcp", "read tcp", "connection closed", "Not logged in"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

} // namespace yantu::imap
