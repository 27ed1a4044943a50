/*
 * Maps the real names in an archive to names that can be stored on any platform, and back. store
 * walks an entry's levels from the top, escapes each one and settles clashes within its directory,
 * remembering every choice so that later entries below the same directory agree. realName answers
 * from the renames recorded on the way, so it knows only paths that store has already handled.
 */
#include "core/archive/stored_names.h"

#include <array>
#include <cstdint>

namespace yantu {

namespace {

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiFolded(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = asciiLower(c);
    return out;
}

// A ":" becomes "%3A". As "%" is itself escaped, a real "%3A" turns into "%253A" and the two stay
// distinct.
void appendEscaped(std::string &out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xf]);
}

// Length of the valid UTF-8 sequence at the front of `s`, or 0.
std::size_t utf8SequenceLength(std::string_view s)
{
    // Reads the first byte unchecked, so `s` must not be empty.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the name is invalid.
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

bool isDeviceStem(std::string_view stem)
{
    static const std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
    const std::string folded = asciiFolded(stem);
    for (auto d : plain)
        if (folded == d) return true;
    return folded.size() == 4 && (folded.starts_with("com") || folded.starts_with("lpt")) && folded[3] >= '1' &&
           folded[3] <= '9';
}

} // namespace

std::string escapeStoredName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    // Windows takes "CON.txt" and "con .x" for the device, too: the stem ends at the
    // first dot, trailing blanks ignored.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    // The stem starts the name, so this index also holds in `name`; npos matches no position.
    // Escaping one letter is enough: "con.txt" becomes "co%6E.txt".
    const std::size_t deviceLetter = isDeviceStem(stem) ? stem.size() - 1 : std::string_view::npos;

    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool last = i + 1 == name.size();
        // Only the final dot or blank is escaped: "a.." becomes "a.%2E", which no longer ends in
        // one.
        if (i == deviceLetter || c < 0x20 || c == 0x7f ||
            std::string_view("<>:\"|?*\\%").find(static_cast<char>(c)) != std::string_view::npos ||
            (last && (c == '.' || c == ' '))) {
            appendEscaped(out, c);
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(name.substr(i));
        // Just this byte is escaped and the scan resumes at the next, so valid characters after a
        // bad byte are kept.
        if (n == 0) {
            appendEscaped(out, c);
            ++i;
            continue;
        }
        out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

std::string StoredNames::store(const std::vector<std::string> &realLevels)
{
    std::string storedPath;
    for (const auto &real : realLevels) {
        // Keyed by the stored path so far, empty for the top level, so equal names in different
        // directories never clash.
        Directory &dir = m_directories[storedPath];
        std::string stored;
        if (auto known = dir.storedByReal.find(real); known != dir.storedByReal.end()) {
            stored = known->second;
        } else {
            const std::string escaped = escapeStoredName(real);
            stored = escaped;
            // After "Photo", a real "photo" is stored as "photo~2". Each candidate is tested again
            // because an entry may really be called "photo~2"; then "photo~3" is tried.
            for (int n = 2; dir.takenFolded.count(asciiFolded(stored)); ++n)
                stored = escaped + "~" + std::to_string(n);
            dir.takenFolded.insert(asciiFolded(stored));
            dir.storedByReal.emplace(real, stored);
        }
        if (!storedPath.empty()) storedPath.push_back('/');
        storedPath += stored;
        // The key is the whole stored path, since the same stored name may stand for different
        // real names in two directories.
        if (stored != real) m_realByStored.emplace(storedPath, real);
    }
    return storedPath;
}

std::string StoredNames::realName(std::string_view storedPath) const
{
    if (auto it = m_realByStored.find(std::string(storedPath)); it != m_realByStored.end()) return it->second;
    const std::size_t slash = storedPath.rfind('/');
    return std::string(slash == std::string_view::npos ? storedPath : storedPath.substr(slash + 1));
}

} // namespace yantu
