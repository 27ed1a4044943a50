#pragma once
// Gmail sign-in: Google's OAuth 2.0 authorization-code grant in the system
// browser, then the account's address from the user-info API.
#include <string>

#include "core/error.h"
#include "core/oauth/signin.h"
#include "core/oauth/token.h"

namespace yantu::oauth {

// Where the flow goes and who it says it is. gmailProvider() gives Google's
// endpoints and the registration the program was built with; tests pass a mock.
struct GmailProvider {
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string userInfoEndpoint;
    std::string clientID;
    std::string clientSecret;
    std::string redirectURI;
    std::string scope;
    std::string imapServer;
    std::string imapPort;
};

GmailProvider gmailProvider();

// Fails with a clear text when the build carries no Google registration.
Result<void> checkGmailRegistration(const GmailProvider& p);

// The consent page's address: the endpoint, "?", and the form encoding of
// access_type=offline and prompt=consent (a refresh token on every sign-in, as
// none is kept between them), client_id, redirect_uri, response_type, scope and state.
Result<std::string> generateGmailAuthorizationLink(const std::string& state, const GmailProvider& p = gmailProvider());

// Exchanges an authorization code for an access token, its refresh token and its expiry.
Result<TokenGrant> exchangeGmailCode(const std::string& code, const GmailProvider& p = gmailProvider());
// Renews the access token with the client's identifier and secret.
std::shared_ptr<TokenSource> gmailTokenSource(TokenGrant grant, const GmailProvider& p);

// The account's e-mail address, looked up with the access token.
Result<std::string> getGmailEmail(const std::string& accessToken, const GmailProvider& p = gmailProvider());

// Opens the consent page, starts the loopback listener and returns; the rest
// happens on the listener's request thread when the browser comes back.
void startGmailSignIn(SignInHandlers handlers, const GmailProvider& p = gmailProvider());

} // namespace yantu::oauth
