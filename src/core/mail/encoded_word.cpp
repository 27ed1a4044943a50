/*
 * Turns header text with encoded words into plain UTF-8. decodeHeader walks the text from left to
 * right: it copies what lies between words, undoes the B or Q encoding of each word, and passes
 * the resulting bytes to convert, which appends them to the output according to the charset. A
 * malformed encoding only leaves that word as written, whereas an unhandled charset ends the
 * decoding with an error.
 */
#include "core/mail/encoded_word.h"

#include "core/ascii.h"
#include "core/base64.h"

#include <optional>

namespace yantu::mail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True for an empty view too, so two words with nothing between them count as neighbours.
bool onlySpace(std::string_view s)
{
    for (char c : s)
        if (!isSpace(c)) return false;
    return true;
}

// Gives -1 for a character that is no hexadecimal digit; lower case is accepted as well as upper
// case.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Standard base64 with padding; a malformed word is kept as written.
std::optional<std::string> decodeB(std::string_view s)
{
    auto decoded = base64Decode(s);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// "_" is a space, "=XX" a byte in hexadecimal; other printable ASCII as is.
std::optional<std::string> decodeQ(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            // Both digits must lie inside the text: "=4" at the end fails the whole word.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "=E9" gives 14 * 16 + 9 = 233, one byte in the word's charset, not yet UTF-8.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if ((c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n') {
            out += c;
        } else {
            // A raw 8-bit or control byte makes the word malformed, so the caller keeps it as
            // written.
            return std::nullopt;
        }
    }
    return out;
}

// Handles code points up to 0xFFFF, which is enough here: convert passes a single byte's value or
// 0xFFFD. For example 0xE9 becomes the bytes C3 A9.
void appendUtf8(std::string& out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A charset name as error texts show it: in double quotes, with a quote or a
// backslash preceded by a backslash and a control byte written as \xHH.
std::string quoted(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Appends to `out` directly and adds nothing around the bytes, so a UTF-8 character split between
// two neighbouring words comes out whole. The UTF-8 bytes are not validated.
Result<void> convert(std::string& out, std::string_view charset, std::string_view bytes)
{
    if (equalsIgnoreCase(charset, "utf-8")) {
        out += bytes;
    } else if (equalsIgnoreCase(charset, "iso-8859-1")) {
        // Each ISO-8859-1 byte equals its Unicode code point. The cast to unsigned keeps bytes
        // from 0x80 up from turning negative where char is signed.
        for (char c : bytes) appendUtf8(out, static_cast<unsigned char>(c));
    } else if (equalsIgnoreCase(charset, "us-ascii")) {
        for (char c : bytes) {
            // A byte outside ASCII has no meaning in this charset, so U+FFFD, the replacement
            // character, stands in for it.
            if (static_cast<unsigned char>(c) >= 0x80)
                appendUtf8(out, 0xFFFD);
            else
                out += c;
        }
    } else {
        return fail("mime: unhandled charset " + quoted(charset));
    }
    return {};
}

} // namespace

Result<std::string> decodeHeader(std::string_view text)
{
    std::size_t first = text.find("=?");
    // Text without "=?" is returned unchanged, byte for byte.
    if (first == std::string_view::npos) return std::string(text);

    std::string out(text.substr(0, first));
    std::string_view rest = text.substr(first);
    bool afterWord = false; // the text before the next word follows an encoded word
    // Every pass either stops or shortens `rest`, so the loop ends. On a break, what remains in
    // `rest` is appended as written after the loop.
    while (true) {
        std::size_t start = rest.find("=?");
        if (start == std::string_view::npos) break;
        std::size_t cur = start + 2;
        std::size_t q = rest.find('?', cur);
        if (q == std::string_view::npos) break;
        std::string_view charset = rest.substr(cur, q - cur);
        cur = q + 1;
        // Room for the encoding letter, "?", and "?=".
        if (rest.size() < cur + 4) break;
        char encoding = rest[cur++];
        if (rest[cur] != '?') break;
        ++cur;
        // The search starts after the second "?", so that in "=?utf-8?Q?=41?=" this "?" and the
        // "=" of "=41" are not taken for the closing mark.
        std::size_t close = rest.find("?=", cur);
        if (close == std::string_view::npos) break;
        std::string_view encoded = rest.substr(cur, close - cur);
        std::size_t end = close + 2;

        std::optional<std::string> bytes;
        if (encoding == 'B' || encoding == 'b')
            bytes = decodeB(encoded);
        else if (encoding == 'Q' || encoding == 'q')
            bytes = decodeQ(encoded);
        if (!bytes) {
            // Not a word after all: keep "=?" as written and look further on.
            out += rest.substr(0, start + 2);
            rest = rest.substr(start + 2);
            // The kept text now stands between this place and any earlier word, so white space
            // before the next word counts as real text again.
            afterWord = false;
            continue;
        }
        std::string_view before = rest.substr(0, start);
        // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", but with an "x" between the words the blanks
        // around it are kept: "a x b".
        if (!(afterWord && onlySpace(before))) out += before;
        if (auto r = convert(out, charset, *bytes); !r) return std::unexpected(r.error());
        rest = rest.substr(end);
        afterWord = true;
    }
    out += rest;
    return out;
}

} // namespace yantu::mail
