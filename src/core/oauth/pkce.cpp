#include "core/oauth/pkce.h"

#include "core/base64.h"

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

Result<std::string> randomToken(std::size_t n)
{
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        return fail("the secure random source failed");
    }
    return base64UrlEncode(bytes);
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
    return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace yantu::oauth
