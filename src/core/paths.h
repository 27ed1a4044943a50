#pragma once
// Path texts as the import run forms them: lexical cleaning and joining in either
// separator style, the base path of a selected archive, the IMAP name of a mailbox
// path, and opening files by a UTF-8 path text. The pure functions take the style
// as an argument so the Windows rules are checked on every platform.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace yantu {

// Posix: "/" only. Windows: "\" is the separator, "/" is accepted as one, and a
// drive ("D:") or UNC ("\\host\share") prefix is kept apart from the path.
enum class PathStyle { Posix, Windows };

constexpr PathStyle nativePathStyle()
{
#ifdef _WIN32
    return PathStyle::Windows;
#else
    return PathStyle::Posix;
#endif
}

constexpr char separatorOf(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }
constexpr bool isSeparator(char c, PathStyle style)
{
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// Length of the drive or UNC prefix (always 0 for Posix).
std::size_t volumeNameLength(std::string_view path, PathStyle style);

// Lexical cleaning: repeated separators collapsed, "." dropped, ".." folded with
// the element before it (dropped after a root), "." for an empty result; on
// Windows every "/" becomes "\".
std::string cleanPath(std::string_view path, PathStyle style);

// Joins the non-empty elements with the separator and cleans the result; "" when
// every element is empty.
std::string joinPath(std::string_view a, std::string_view b, PathStyle style);

// Everything before the last separator, cleaned; "." when there is none.
std::string dirPath(std::string_view path, PathStyle style);

// The last element (after trailing separators are dropped).
std::string baseName(std::string_view path, PathStyle style);

// The text from the last "." of the last element to the end; "" when none.
std::string_view extension(std::string_view path, PathStyle style);

// The selected archive's path less two extensions: names the archive file (base
// path + ".tar.gz"), the extraction directory and the walk root.
std::string basePath(std::string_view path, PathStyle style = nativePathStyle());

// The IMAP name of a FolderType item's Path under the import folder: separators
// of the style become "/", then imapVirtroot "/" path is cleaned with "/" rules.
std::string mailboxName(std::string_view imapVirtroot, std::string_view itemPath,
                        PathStyle style = nativePathStyle());

// UTF-8 path text <-> file-system path (wide on Windows).
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& path);

// A file-system failure as the user sees it: "<op> <path>: <reason>".
Error fileError(std::string_view op, std::string_view path, std::error_code ec);
// The same with the reason taken from errno, as the C library leaves it.
Error fileErrorFromErrno(std::string_view op, std::string_view path);

// std::fopen for a UTF-8 path text (wide API on Windows); nullptr and errno on failure.
std::FILE* openFile(std::string_view path, const char* mode);

} // namespace yantu
