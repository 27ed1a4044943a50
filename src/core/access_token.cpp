#include "core/access_token.h"

namespace yantu {

namespace {

constexpr std::string_view kExpired = "the sign-in expired (";

// The marker: a text that starts with kExpired, wrapping its own copy. The
// texts a server sends come as plain errors or with prefixes, so a refusal
// that happens to read the same is never taken for it.
bool isMarker(const Error& e)
{
    return e.cause() != nullptr && e.message().starts_with(kExpired) && e.cause()->message() == e.message() &&
           e.cause()->cause() == nullptr;
}

} // namespace

Error signInExpiredError(const std::string& why)
{
    const std::string text = std::string(kExpired) + why + ")";
    // Nothing more goes through on this account until the user signs in again.
    return Error::wrap("", Error(text, ErrorKind::Final, ErrorScope::Account));
}

bool isSignInExpired(const Error& err)
{
    for (const Error* e = &err; e != nullptr; e = e->cause())
        if (isMarker(*e)) return true;
    return false;
}

} // namespace yantu
