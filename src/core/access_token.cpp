#include "core/access_token.h"

namespace yantu {

Error signInExpiredError(const std::string& why)
{
    // Nothing more goes through on this account until the user signs in again.
    return Error("the sign-in expired (" + why + ")", ErrorKind::SignInExpired, ErrorScope::Account);
}

bool isSignInExpired(const Error& err)
{
    // A kind a server's words cannot give; kept through the prefixes and the
    // connection scope the layers above add, unless a cancel replaced it.
    for (const Error* e = &err; e != nullptr; e = e->cause())
        if (e->is(ErrorKind::SignInExpired)) return true;
    return false;
}

} // namespace yantu
