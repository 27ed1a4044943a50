#include "core/oauth/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>
#include <vector>

namespace yantu::oauth {

namespace {

// Written on the event thread when an Outlook sign-in starts, read on the
// listener's thread at the exchange: every read sees a whole verifier.
std::mutex verifierMu;
std::string currentVerifier;

} // namespace

std::string base64Url(std::string_view bytes)
{
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

Result<std::string> randomToken(std::size_t n)
{
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        return fail("the secure random source failed");
    }
    return base64Url(bytes);
}

Result<void> generateCodeVerifier()
{
    auto verifier = randomToken(32);
    if (!verifier) {
        return fail(verifier.error());
    }
    std::lock_guard lock(verifierMu);
    currentVerifier = std::move(*verifier);
    return {};
}

std::string codeVerifier()
{
    std::lock_guard lock(verifierMu);
    return currentVerifier;
}

std::string generateCodeChallenge(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace yantu::oauth
