/*
 * Turns bytes into base64 text and back. Both encoders share one loop and differ only in alphabet
 * and padding, while decoding knows the standard alphabet alone, so "-" and "_" are refused. The
 * decoder checks the whole text before it builds any output, so its second loop meets only legal
 * characters.
 */
#include "core/base64.h"

#include <cstdint>

namespace yantu {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to an unsigned byte matter where char is signed: a byte of 0x80 or more would
        // otherwise sign-extend and overwrite its neighbours' bits.
        std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t left = bytes.size() - i;
    if (left > 0) {
        // One leftover byte gives two characters, two give three, with the missing low bits zero:
        // "M" (77) splits into 19 and 16, giving "TQ", then "==" if padded.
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
    // Names the start of the incomplete last group: 6 characters give offset 4.
    if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
    if (pads > 0 && body % 4 < 2) return illegal(body);

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        // Old bits run off the top harmlessly, since at most 4 are still pending here.
        acc = (acc << 6) | static_cast<std::uint32_t>(decodeChar(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

} // namespace yantu
