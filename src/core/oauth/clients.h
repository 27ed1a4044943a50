#pragma once
// The OAuth registrations the sign-ins present to Google and Microsoft. A build
// may carry its own; a stock build carries none, and an organisation then gives
// its own desktop client at run time (the window's settings, the CLI's switches
// or environment). The build's values win wherever it has them.
#include <string>

namespace yantu::oauth {

struct OAuthClients {
    std::string gmailClientID;
    std::string gmailClientSecret;
    std::string outlookClientID;
};

// The values the program was built with (empty in a stock build).
OAuthClients builtInClients();

// Per provider: the build's registration when it has a client identifier, else
// the configured one. A Google identifier and secret always come as a pair, so a
// build's identifier is never sent with a configured secret.
OAuthClients effectiveClients(const OAuthClients& built, const OAuthClients& configured);

// The values configured at run time, process-wide. Set at start-up, read by
// gmailProvider() and outlookProvider() whenever a sign-in begins.
void setConfiguredClients(OAuthClients clients);
OAuthClients configuredClients();

} // namespace yantu::oauth
