/*
 * Handles paths as text in Windows or POSIX style, whichever system the program runs on, and turns
 * them into mailbox names, native paths and file errors. joinPath, dirPath and mailboxName build
 * on cleanPath, which uses volumeNameLength to mark off the drive or share that must not be folded
 * away. Cleaning looks at the text alone, so ".." is folded without regard to symbolic links. Only
 * openFile touches the file system.
 */
#include "core/paths.h"

#include <cerrno>

namespace yantu {

std::size_t volumeNameLength(std::string_view path, PathStyle style)
{
    if (style != PathStyle::Windows)
        return 0;
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && path[1] == ':') {
        char c = path[0];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return 2;
    }
    // \\host\share: the host and the share both non-empty.
    const std::size_t l = path.size();
    // Length 5 is the shortest form, \\a\b. For \\host\share\dir the scan finds the separator at
    // 6, steps to the share at 7 and returns 12, the length of \\host\share. A host or share that
    // starts with "." makes no volume.
    if (l >= 5 && sep(path[0]) && sep(path[1]) && !sep(path[2]) && path[2] != '.') {
        for (std::size_t n = 3; n < l - 1; ++n) {
            if (!sep(path[n]))
                continue;
            ++n;
            if (sep(path[n]) || path[n] == '.')
                break;
            while (n < l && !sep(path[n]))
                ++n;
            return n;
        }
    }
    return 0;
}

static std::string fromSlash(std::string s, PathStyle style)
{
    if (style == PathStyle::Windows)
        for (char& c : s)
            if (c == '/')
                c = '\\';
    return s;
}

std::string cleanPath(std::string_view original, PathStyle style)
{
    const char sepChar = separatorOf(style);
    auto sep = [style](char c) { return isSeparator(c, style); };
    const std::size_t volLen = volumeNameLength(original, style);
    std::string_view path = original.substr(volLen);
    if (path.empty()) {
        if (volLen > 1 && sep(original[0]) && sep(original[1]))
            return fromSlash(std::string(original), style); // a bare UNC volume
        // An empty rest means the current directory, so "C:" becomes "C:.".
        return std::string(original) + ".";
    }
    const bool rooted = sep(path[0]);
    const std::size_t n = path.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0, dotdot = 0; // dotdot: where ".." may no longer fold
    if (rooted) {
        out.push_back(sepChar);
        r = dotdot = 1;
    }
    while (r < n) {
        if (sep(path[r])) {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || sep(path[r + 1]))) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || sep(path[r + 2]))) {
            // "a/b/../../../c" shrinks out from "a/b" to "a" to nothing, then writes ".." and
            // moves dotdot to 2 so that it cannot be folded, ending as "../c". In a rooted path a
            // surplus ".." is dropped: "/../a" gives "/a".
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && !sep(out[w]))
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty())
                    out.push_back(sepChar);
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
                out.push_back(sepChar);
            for (; r < n && !sep(path[r]); ++r)
                out.push_back(path[r]);
        }
    }
    if (out.empty())
        out = ".";
    return fromSlash(std::string(original.substr(0, volLen)) + out, style);
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style)
{
    if (a.empty() && b.empty())
        return {};
    // An empty side is left out instead of joined, or an empty a with "b" would become the rooted
    // "/b".
    if (a.empty())
        return cleanPath(b, style);
    if (b.empty())
        return cleanPath(a, style);
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a).push_back(separatorOf(style));
    joined.append(b);
    return cleanPath(joined, style);
}

std::string dirPath(std::string_view path, PathStyle style)
{
    const std::size_t vol = volumeNameLength(path, style);
    std::size_t i = path.size();
    while (i > vol && !isSeparator(path[i - 1], style))
        --i;
    std::string dir = cleanPath(path.substr(vol, i - vol), style);
    // A bare share stays \\host\share, without a "." after it; a drive keeps the dot, so "C:x"
    // gives "C:.".
    if (dir == "." && vol > 2)
        return std::string(path.substr(0, vol));
    return std::string(path.substr(0, vol)) + dir;
}

std::string baseName(std::string_view path, PathStyle style)
{
    if (path.empty())
        return ".";
    // Trailing separators go first, so "/a/b/" gives "b". A path with nothing left after this and
    // the volume, such as "/" or "C:\", gives one separator.
    while (!path.empty() && isSeparator(path.back(), style))
        path.remove_suffix(1);
    path.remove_prefix(volumeNameLength(path, style));
    std::size_t i = path.size();
    while (i > 0 && !isSeparator(path[i - 1], style))
        --i;
    path.remove_prefix(i);
    if (path.empty())
        return std::string(1, separatorOf(style));
    return std::string(path);
}

std::string_view extension(std::string_view path, PathStyle style)
{
    // The scan ends at a separator, so "a.b/c" has no extension. The result points into path's
    // text and must not outlive it.
    for (std::size_t i = path.size(); i > 0 && !isSeparator(path[i - 1], style); --i)
        if (path[i - 1] == '.')
            return path.substr(i - 1);
    return {};
}

std::string basePath(std::string_view path, PathStyle style)
{
    // Up to two extensions come off: "a.tar.gz" becomes "a", and so does "a.eml", where the second
    // call finds nothing.
    path.remove_suffix(extension(path, style).size());
    path.remove_suffix(extension(path, style).size());
    return std::string(path);
}

std::string mailboxName(std::string_view imapVirtroot, std::string_view itemPath, PathStyle style)
{
    // Only the platform's own separator is a level boundary of the item's path;
    // the IMAP side always uses "/".
    std::string levels(itemPath);
    if (style == PathStyle::Windows)
        for (char& c : levels)
            if (c == '\\')
                c = '/';
    // On Windows "a\b" under "INBOX" gives "INBOX/a/b"; in POSIX style the backslash stays part of
    // the name.
    return joinPath(imapVirtroot, levels, PathStyle::Posix);
}

std::filesystem::path pathFromUtf8(std::string_view text)
{
    // char8_t text is read as UTF-8 on each platform; plain char text would be taken in the system
    // code page on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path)
{
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

Error fileError(std::string_view op, std::string_view path, std::error_code ec)
{
    std::string text;
    text.append(op).append(" ").append(path).append(": ").append(ec.message());
    return Error(std::move(text));
}

Error fileErrorFromErrno(std::string_view op, std::string_view path)
{
    // Read first, before building the text can change errno. A zero becomes EIO, since code 0
    // would describe a success.
    const int e = errno;
    return fileError(op, path, std::error_code(e ? e : EIO, std::generic_category()));
}

std::FILE* openFile(std::string_view path, const char* mode)
{
#ifdef _WIN32
    std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(pathFromUtf8(path).c_str(), wmode.c_str());
#else
    // fopen needs a terminated string, which a string_view does not promise.
    return std::fopen(std::string(path).c_str(), mode);
#endif
}

} // namespace yantu
