#pragma once
// The few operating-system calls of the sign-in, kept in one file so the rest
// stays portable.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace yantu::oauth::platform {

// The last socket error of this thread (after a failed bind), as text, and
// whether it says that the address is taken.
std::string lastSocketErrorText();
bool lastSocketErrorIsAddressInUse();

// Socket options for a listening socket that no other program can share:
// SO_REUSEADDR only (no SO_REUSEPORT) on POSIX, SO_EXCLUSIVEADDRUSE on Windows.
void setExclusiveAddress(std::uintptr_t socket);

// Hands an http(s) URL to the desktop's browser (xdg-open, ShellExecute) without
// waiting for the browser. Any other kind of address is refused.
Result<void> openInSystemBrowser(const std::string& url);

} // namespace yantu::oauth::platform
