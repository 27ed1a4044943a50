/*
 * Converts between UTF-8 and the UTF-16 of the wide Windows interfaces; on other platforms it
 * compiles to nothing. Each conversion calls the API twice: first without a buffer to learn the
 * length, then to fill a string of exactly that length.
 */
#include "core/utf16.h"

#ifdef _WIN32
#include <windows.h>

namespace yantu {

std::string utf8FromUtf16(std::wstring_view text)
{
    // The API treats a zero length as an error, so empty text never reaches it.
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring utf16FromUtf8(std::string_view text)
{
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

bool isUtf8(std::string_view text)
{
    // The flag makes the call return 0 on a malformed sequence instead of replacing it.
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

} // namespace yantu
#endif
