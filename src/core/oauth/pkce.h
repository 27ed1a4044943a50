#pragma once
// PKCE (RFC 7636, method S256) and the random texts of the sign-in flows.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu::oauth {

// n bytes from the cryptographically secure random source, in unpadded base64url.
Result<std::string> randomToken(std::size_t n = 32);

// A new verifier: 32 random bytes, 43 characters. Each sign-in has its own,
// kept beside its state. Fails only when the secure random source does.
Result<std::string> newCodeVerifier();

// The S256 challenge: unpadded base64url of SHA-256 over the verifier's bytes.
std::string generateCodeChallenge(std::string_view verifier);

} // namespace yantu::oauth
