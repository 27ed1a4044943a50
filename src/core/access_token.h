#pragma once
// An OAuth sign-in as the IMAP session uses it: a source of access tokens that
// renews them for as long as the provider allows, and the marker of a sign-in
// that can no longer be renewed (the run must stop and the user sign in again).
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu {

class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;
    // The access token to sign in with: the one at hand, renewed first when it
    // is near its expiry or, for a reconnection, whenever it can be. A sign-in
    // that cannot be renewed any more fails with an error isSignInExpired knows.
    virtual Result<std::string> token(bool reconnecting) = 0;
    // The server refused the token at hand: a new one, or the expired sign-in.
    virtual Result<std::string> replaceRefused() = 0;
    // The access token the sign-in first gave: what the window's password entry
    // holds while this sign-in is the one in use.
    virtual std::string signedInWith() const = 0;
};

using AccessTokenSourcePtr = std::shared_ptr<AccessTokenSource>;

// The failure of a sign-in that expired for good: "the sign-in expired (why)".
Error signInExpiredError(const std::string& why);
// Whether err, or any failure it wraps, is such a failure.
bool isSignInExpired(const Error& err);

} // namespace yantu
