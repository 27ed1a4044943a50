#pragma once
// PKCE (RFC 7636, method S256) and the random texts of the sign-in flows.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu::oauth {

// n bytes from the cryptographically secure random source, in unpadded base64url.
Result<std::string> randomToken(std::size_t n = 32);

// Makes a new verifier (32 random bytes, 43 characters) and stores it as the
// process-wide codeVerifier. Fails only when the secure random source does.
Result<void> generateCodeVerifier();

// The verifier stored last; the empty text before the first one.
std::string codeVerifier();

// The S256 challenge: unpadded base64url of SHA-256 over the verifier's bytes.
std::string generateCodeChallenge(std::string_view verifier);

} // namespace yantu::oauth
