/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7, in which printable ASCII stands
 * for itself and other text is UTF-16 in base64 between "&" and "-". The two directions treat bad
 * input differently: encoding replaces invalid UTF-8 and always gives a name, while decoding
 * refuses the whole name at the first malformed part. Encoding collects neighbouring non-ASCII
 * characters as UTF-16 bytes and writes them out as one run.
 */
#include "core/imap/utf7.h"

#include "core/base64.h"

#include <cstdint>
#include <vector>

namespace yantu::imap {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i], advancing i; invalid input gives U+FFFD
// for one byte, as a lenient decoder does.
char32_t nextCodePoint(std::string_view s, std::size_t& i)
{
    auto b = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
        ++i;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        ++i;
        return kReplacement;
    }
    // The sequence would reach past the end. Only its first byte is consumed, so the bytes after
    // it are looked at again.
    if (i + len > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // A value that fits a shorter form is refused: C0 AF would give 0x2F in two bytes. It becomes
    // two U+FFFD, as AF is then read alone and cannot start a sequence.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

// Does nothing for an empty run, so callers need not check. U+00E9 is held as 00 E9, encodes to
// "AOk=" and is written as "&AOk-".
void flushRun(std::vector<std::uint8_t>& utf16, std::string& out)
{
    if (utf16.empty()) return;
    // Modified base64 (RFC 3501 5.1.3): "," for "/", no padding.
    std::string run = base64Encode(std::string_view(reinterpret_cast<const char*>(utf16.data()), utf16.size()));
    while (!run.empty() && run.back() == '=') run.pop_back();
    for (char& c : run)
        if (c == '/') c = ',';
    out.push_back('&');
    out += run;
    out.push_back('-');
    utf16.clear();
}

void pushUnit(std::vector<std::uint8_t>& utf16, std::uint32_t unit)
{
    // High byte first, the order that decodeMailboxName reads.
    utf16.push_back(static_cast<std::uint8_t>(unit >> 8));
    utf16.push_back(static_cast<std::uint8_t>(unit & 0xFF));
}

} // namespace

std::string encodeMailboxName(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    std::vector<std::uint8_t> run;
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = nextCodePoint(utf8, i);
        if (cp >= 0x20 && cp <= 0x7E) {
            // The pending run must go out before this character, or the two would change places.
            flushRun(run, out);
            out.push_back(static_cast<char>(cp));
            if (cp == '&') out.push_back('-');
            continue;
        }
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves v = 0xF600, giving D83D and
        // DE00.
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            pushUnit(run, 0xD800 + (v >> 10));
            pushUnit(run, 0xDC00 + (v & 0x3FF));
        } else {
            pushUnit(run, cp);
        }
    }
    // A name ending in non-ASCII text still has its last run pending.
    flushRun(run, out);
    return out;
}

std::optional<std::string> decodeMailboxName(std::string_view mutf7)
{
    std::string out;
    out.reserve(mutf7.size());
    auto appendUtf8 = [&out](char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    std::size_t i = 0;
    while (i < mutf7.size()) {
        const auto c = static_cast<unsigned char>(mutf7[i]);
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        if (c != '&') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // An "&" without a closing "-" makes the name invalid.
        const std::size_t end = mutf7.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out.push_back('&');
            i = end + 1;
            continue;
        }
        std::string run(mutf7.substr(i + 1, end - i - 1));
        for (char& b : run) {
            // Modified base64 writes "," where the standard alphabet has "/", and no padding, so a
            // literal "/" or "=" is an error.
            if (b == ',') b = '/';
            else if (b == '/' || b == '=') return std::nullopt;
        }
        // One character left over carries six bits, too few for a byte. Otherwise padding fills
        // the group: 3 characters get one "=", 2 get two, 4 none.
        if (run.size() % 4 == 1) return std::nullopt;
        run.append((4 - run.size() % 4) % 4, '=');
        auto bytes = base64Decode(run);
        if (!bytes || bytes->size() % 2 != 0 || bytes->empty()) return std::nullopt;
        for (std::size_t k = 0; k < bytes->size(); k += 2) {
            char32_t unit = (static_cast<unsigned char>((*bytes)[k]) << 8) | static_cast<unsigned char>((*bytes)[k + 1]);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate needs two more bytes for its partner; a run that ends before
                // them is refused.
                if (k + 3 >= bytes->size()) return std::nullopt;
                char32_t low = (static_cast<unsigned char>((*bytes)[k + 2]) << 8) |
                               static_cast<unsigned char>((*bytes)[k + 3]);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                // Skips the low surrogate; with the loop's own step the pair uses four bytes.
                k += 2;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return std::nullopt;
            }
            appendUtf8(unit);
        }
        i = end + 1;
    }
    return out;
}

} // namespace yantu::imap
