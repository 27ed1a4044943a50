/*
 * Carries a Google sign-in from the consent link to a token source that can renew the access.
 * startGmailSignIn hands runSignIn two callbacks: one builds the link for a pending sign-in, the
 * other exchanges the returned code, looks up the address and assembles the result. Both put the
 * pending sign-in's redirect URI into the provider, because Google expects the token request to
 * repeat the one in the link. The first step that fails ends the chain with its error.
 */
#include "core/oauth/gmail.h"

#include "core/oauth/clients.h"
#include "core/oauth/form.h"
#include "core/oauth/http.h"
#include "core/oauth/listener.h"

namespace yantu::oauth {

namespace {

// Made on first use and shared by the Gmail sign-ins of the whole process.
StateBook& gmailStates()
{
    static StateBook book;
    return book;
}

} // namespace

GmailProvider gmailProvider()
{
    // Merged anew on each call: values configured later reach providers made afterwards, while an
    // existing provider keeps its own copies.
    const OAuthClients clients = effectiveClients(builtInClients(), configuredClients());
    return GmailProvider{
        .authorizationEndpoint = "https://accounts.google.com/o/oauth2/auth",
        .tokenEndpoint = "https://accounts.google.com/o/oauth2/token",
        .userInfoEndpoint = "https://www.googleapis.com/oauth2/v2/userinfo",
        .clientID = clients.gmailClientID,
        .clientSecret = clients.gmailClientSecret,
        .redirectURI = YANTU_OAUTH_REDIRECT_URI,
        .scope = "https://www.googleapis.com/auth/userinfo.email https://mail.google.com/",
        .imapServer = "imap.gmail.com",
        .imapPort = "993",
    };
}

Result<void> checkGmailRegistration(const GmailProvider& p)
{
    if (p.clientID.empty() || p.clientSecret.empty() || p.redirectURI.empty()) {
        return fail("Gmail sign-in is not available: no Google OAuth client is configured (build with "
                    "gmailClientID and gmailClientSecret, or give the client of your own registration)");
    }
    return {};
}

Result<std::string> generateGmailAuthorizationLink(const std::string& state, const GmailProvider& p)
{
    if (auto ok = checkGmailRegistration(p); !ok) {
        return fail(ok.error());
    }
    // The endpoint must carry no query of its own, since the "?" is added unconditionally.
    return p.authorizationEndpoint + "?" +
           formEncode({{"access_type", "offline"},
                       {"client_id", p.clientID},
                       {"prompt", "consent"},
                       {"redirect_uri", p.redirectURI},
                       {"response_type", "code"},
                       {"scope", p.scope},
                       {"state", state}});
}

Result<TokenGrant> exchangeGmailCode(const std::string& code, const GmailProvider& p)
{
    // The code is escaped like any other value: "4/ab" is sent as "4%2Fab". A transport failure is
    // not handled here but passed on inside res.
    auto res = httpPostForm(p.tokenEndpoint, formEncode({{"client_id", p.clientID},
                                                         {"client_secret", p.clientSecret},
                                                         {"code", code},
                                                         {"grant_type", "authorization_code"},
                                                         {"redirect_uri", p.redirectURI}}));
    return tokenGrantFrom(res, false);
}

std::shared_ptr<TokenSource> gmailTokenSource(TokenGrant grant, const GmailProvider& p)
{
    return makeTokenSource(std::move(grant), p.tokenEndpoint,
                           {{"client_id", p.clientID}, {"client_secret", p.clientSecret}});
}

Result<std::string> getGmailEmail(const std::string& accessToken, const GmailProvider& p)
{
    auto res = httpGet(p.userInfoEndpoint, {"Authorization: Bearer " + accessToken});
    return answerMember(res, "email", "user-info answer");
}

void startGmailSignIn(SignInHandlers h, const GmailProvider& p)
{
    // Checked up front, so a missing registration reaches onError before this function returns and
    // runSignIn is not entered.
    if (auto ok = checkGmailRegistration(p); !ok) {
        h.onError(ok.error());
        return;
    }
    // The redirect URI of each sign-in carries the port its listener got.
    auto withRedirect = [](GmailProvider q, const PendingSignIn& s) {
        q.redirectURI = s.redirectURI;
        return q;
    };
    // The link callback captures by reference, so runSignIn must be done with it before returning.
    // The code callback runs later on the listener's thread, when p, possibly a default argument's
    // temporary, may be gone; it therefore holds copies.
    runSignIn(
        std::move(h), gmailStates(), p.redirectURI,
        [&](const PendingSignIn& s) { return generateGmailAuthorizationLink(s.state, withRedirect(p, s)); },
        [p, withRedirect](const std::string& code, const PendingSignIn& s) -> Result<SignInResult> {
            const GmailProvider q = withRedirect(p, s);
            auto grant = exchangeGmailCode(code, q);
            if (!grant) {
                return fail(grant.error());
            }
            auto email = getGmailEmail(grant->accessToken, q);
            if (!email) {
                return fail(email.error());
            }
            // A separate copy, because the grant, access token included, is moved into the token
            // source below.
            const std::string token = grant->accessToken;
            return SignInResult{q.imapServer, q.imapPort, *email, token, gmailTokenSource(std::move(*grant), q)};
        });
}

} // namespace yantu::oauth
