#include "core/imap/wire.h"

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

} // namespace yantu::imap
