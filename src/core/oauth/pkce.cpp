/*
 * Makes the random state and verifier texts and derives the challenge that ties a consent request
 * to its later code exchange.
 */
#include "core/oauth/pkce.h"

#include "core/base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace yantu::oauth {

Result<std::string> randomToken(std::size_t n)
{
    std::string bytes(n, '\0');
    // Anything but 1 means the buffer may not hold random bytes, so no token is made from it. n
    // must fit in an int.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        return fail("the secure random source failed");
    }
    return base64UrlEncode(bytes);
}

Result<std::string> newCodeVerifier()
{
    return randomToken(32);
}

std::string generateCodeChallenge(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace yantu::oauth
