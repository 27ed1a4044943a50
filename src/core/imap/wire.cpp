#include "core/imap/wire.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <random>

namespace yantu::imap {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t left = bytes.size() - i;
    if (left > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (left == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (left == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(left == 1 ? "==" : "=");
    }
    return out;
}

int decodeChar(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string newTag()
{
    // One call to the generator costs far more than the four bytes a tag needs
    // (locking, a fork check, a DRBG step), so draw many tags' worth at once.
    constexpr std::size_t kTagBytes = 4;
    constexpr std::size_t kPoolTags = 128;
    thread_local std::array<unsigned char, kTagBytes * kPoolTags> pool{};
    thread_local std::size_t used = pool.size();
    if (used == pool.size()) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            // Tags need not be secret, only fresh: fall back to the system's entropy source.
            std::random_device rd;
            for (auto& b : pool) b = static_cast<unsigned char>(rd());
        }
        used = 0;
    }
    const unsigned char* raw = pool.data() + used;
    used += kTagBytes;
    // Four bytes in unpadded base64url: six characters.
    std::uint32_t hi = (std::uint32_t(raw[0]) << 16) | (std::uint32_t(raw[1]) << 8) | raw[2];
    std::string tag(6, '\0');
    tag[0] = kUrl[(hi >> 18) & 63];
    tag[1] = kUrl[(hi >> 12) & 63];
    tag[2] = kUrl[(hi >> 6) & 63];
    tag[3] = kUrl[hi & 63];
    std::uint32_t lo = std::uint32_t(raw[3]) << 16;
    tag[4] = kUrl[(lo >> 18) & 63];
    tag[5] = kUrl[(lo >> 12) & 63];
    return tag;
}

bool isQuotable(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::string quote(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl, false); }

Result<std::string> base64Decode(std::string_view text)
{
    auto illegal = [](std::size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };
    // Padding may only close the text: "x=" or "==" at its very end.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    std::size_t body = text.size() - pads;
    for (std::size_t i = 0; i < body; ++i)
        if (decodeChar(text[i]) < 0) return illegal(i);
    if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
    if (pads > 0 && body % 4 < 2) return illegal(body);

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(decodeChar(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace yantu::imap
