#pragma once
// UTF-8 <-> UTF-16 for the wide Windows interfaces (command line, environment,
// console, certificate names). Every text inside the program is UTF-8.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace yantu {

// Unpaired surrogates become U+FFFD, as in any UTF-8 text.
std::string utf8FromUtf16(std::wstring_view text);
// Invalid UTF-8 becomes U+FFFD.
std::wstring utf16FromUtf8(std::string_view text);
bool isUtf8(std::string_view text);

} // namespace yantu
#endif
