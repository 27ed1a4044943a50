#include "cli/account.h"

namespace yantu::cli {

// Placeholder until the OAuth flows land.
Result<SignInResult> browserSignIn(const CliOptions&, CliIo&)
{
    return fail("browser sign-in is not available in this build yet");
}

} // namespace yantu::cli
