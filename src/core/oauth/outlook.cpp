/*
 * Signs the user in to Outlook's IMAP service with an authorization code and PKCE, supplying the
 * provider's own requests while runSignIn drives the listener, the state check and the browser.
 * The consent link carries a challenge made from the verifier, and the later exchange sends the
 * verifier itself. Both must name the same redirect URI, so each step works on a copy of the
 * provider with that sign-in's URI filled in. The grant ends up in a token source that can renew
 * the access token.
 */
#include "core/oauth/outlook.h"

#include "core/oauth/clients.h"
#include "core/oauth/form.h"
#include "core/oauth/http.h"
#include "core/oauth/listener.h"
#include "core/oauth/pkce.h"

namespace yantu::oauth {

namespace {

// One book for the whole process, built on first use. The redirect handler keeps a reference to it
// after startOutlookSignIn has returned, so it must not become a local of that function.
StateBook& outlookStates()
{
    static StateBook book;
    return book;
}

} // namespace

OutlookProvider outlookProvider()
{
    const OAuthClients clients = effectiveClients(builtInClients(), configuredClients());
    return OutlookProvider{
        .authorizationEndpoint = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
        .tokenEndpoint = "https://login.microsoftonline.com/common/oauth2/v2.0/token",
        .clientID = clients.outlookClientID,
        .redirectURI = YANTU_OAUTH_REDIRECT_URI,
        // Personal accounts (outlook.fr, hotmail.fr, live.fr) refuse a ".default"
        // scope; this pair works for them and for work accounts on "common", and
        // offline_access brings the refresh token that keeps a long import signed in.
        .scope = "https://outlook.office.com/IMAP.AccessAsUser.All offline_access",
        .imapServer = "outlook.office365.com",
        .imapPort = "993",
    };
}

Result<void> checkOutlookRegistration(const OutlookProvider& p)
{
    if (p.clientID.empty() || p.redirectURI.empty()) {
        return fail("Outlook sign-in is not available: no Microsoft OAuth client is configured (build with "
                    "outlookClientID, or give the client of your own registration)");
    }
    return {};
}

Result<std::string> generateOutlookAuthorizationLink(const std::string& state, const std::string& verifier,
                                                     const OutlookProvider& p)
{
    if (auto ok = checkOutlookRegistration(p); !ok) {
        return fail(ok.error());
    }
    return p.authorizationEndpoint + "?" +
           formEncode({{"client_id", p.clientID},
                       {"code_challenge", generateCodeChallenge(verifier)},
                       {"code_challenge_method", "S256"},
                       {"redirect_uri", p.redirectURI},
                       {"response_type", "code"},
                       {"scope", p.scope},
                       {"state", state}});
}

Result<TokenGrant> exchangeOutlookCode(const std::string& code, const std::string& verifier, const OutlookProvider& p)
{
    // No client secret is sent, since this is a public client; the verifier proves that the code
    // is redeemed by the program that asked for it.
    auto res = httpPostForm(p.tokenEndpoint, formEncode({{"client_id", p.clientID},
                                                         {"code", code},
                                                         {"code_verifier", verifier},
                                                         {"grant_type", "authorization_code"},
                                                         {"redirect_uri", p.redirectURI}}));
    // With false, a 4xx answer is a plain failure carrying the status text, not an expired
    // sign-in.
    return tokenGrantFrom(res, false);
}

std::shared_ptr<TokenSource> outlookTokenSource(TokenGrant grant, const OutlookProvider& p)
{
    return makeTokenSource(std::move(grant), p.tokenEndpoint, {{"client_id", p.clientID}, {"scope", p.scope}});
}

void startOutlookSignIn(SignInHandlers h, const OutlookProvider& p)
{
    if (auto ok = checkOutlookRegistration(p); !ok) {
        h.onError(ok.error());
        return;
    }
    // The redirect URI of each sign-in carries the port its listener got.
    auto withRedirect = [](OutlookProvider q, const PendingSignIn& s) {
        q.redirectURI = s.redirectURI;
        return q;
    };
    // runSignIn calls the link builder before it returns, so that lambda may hold references. The
    // exchange runs later, on the request's thread, so it owns a copy of p.
    runSignIn(
        std::move(h), outlookStates(), p.redirectURI,
        [&](const PendingSignIn& s) {
            return generateOutlookAuthorizationLink(s.state, s.verifier, withRedirect(p, s));
        },
        [p, withRedirect](const std::string& code, const PendingSignIn& s) -> Result<SignInResult> {
            const OutlookProvider q = withRedirect(p, s);
            auto grant = exchangeOutlookCode(code, s.verifier, q);
            if (!grant) {
                return fail(grant.error());
            }
            // Copied out before the grant is moved into the token source, which starts from the
            // same access token.
            const std::string token = grant->accessToken;
            return SignInResult{q.imapServer, q.imapPort, std::string(), token,
                                outlookTokenSource(std::move(*grant), q)};
        });
}

} // namespace yantu::oauth
