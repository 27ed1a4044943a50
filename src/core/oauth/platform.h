#pragma once
// The few operating-system calls of the sign-in, kept in one file so the rest
// stays portable.
#include <string>

#include "core/error.h"

namespace yantu::oauth::platform {

// The last socket error of this thread (after a failed bind), as text, and
// whether it says that the address is taken.
std::string lastSocketErrorText();
bool lastSocketErrorIsAddressInUse();

// Hands an http(s) URL to the desktop's browser (xdg-open, ShellExecute) without
// waiting for the browser. Any other kind of address is refused.
Result<void> openInSystemBrowser(const std::string& url);

} // namespace yantu::oauth::platform
