#include "core/imap/wire.h"

#include <chrono>
#include <cstdio>

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace yantu::imap {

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
    return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(raw), kTagBytes));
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

std::string formatWait(std::chrono::milliseconds wait)
{
    long long ms = wait.count();
    if (ms == 0) return "0s";
    std::string out;
    if (ms < 0) {
        out.push_back('-');
        ms = -ms;
    }
    if (ms < 1000) return out + std::to_string(ms) + "ms";
    long long hours = ms / 3'600'000;
    long long minutes = ms / 60'000 % 60;
    long long seconds = ms / 1000 % 60;
    long long fraction = ms % 1000;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += std::to_string(seconds);
    if (fraction > 0) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03lld", fraction);
        std::string f(digits);
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "s";
}

} // namespace yantu::imap
