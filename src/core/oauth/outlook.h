#pragma once
// Outlook / Office 365 sign-in: the authorization-code grant of Microsoft's
// identity platform as a public client, protected by PKCE (S256).
#include <string>

#include "core/error.h"
#include "core/oauth/signin.h"
#include "core/oauth/token.h"

namespace yantu::oauth {

// outlookProvider() gives Microsoft's endpoints and the build's registration;
// tests pass a mock.
struct OutlookProvider {
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string clientID;
    std::string redirectURI;
    std::string scope;
    std::string imapServer;
    std::string imapPort;
};

OutlookProvider outlookProvider();

// Fails with a clear text when the build carries no Microsoft registration.
Result<void> checkOutlookRegistration(const OutlookProvider& p);

// The consent page's address for a sign-in with its own state and verifier: the
// endpoint, "?", and the form encoding of client_id, code_challenge (of the
// verifier), code_challenge_method, redirect_uri, response_type, scope, state.
Result<std::string> generateOutlookAuthorizationLink(const std::string& state, const std::string& verifier,
                                                     const OutlookProvider& p = outlookProvider());

// Exchanges an authorization code, with its sign-in's verifier, for an access
// token, its refresh token and its expiry.
Result<TokenGrant> exchangeOutlookCode(const std::string& code, const std::string& verifier,
                                       const OutlookProvider& p = outlookProvider());
// Renews the access token as the public client, for the same scope.
std::shared_ptr<TokenSource> outlookTokenSource(TokenGrant grant, const OutlookProvider& p);

// Opens the consent page, starts the loopback listener and returns.
void startOutlookSignIn(SignInHandlers handlers, const OutlookProvider& p = outlookProvider());

} // namespace yantu::oauth
