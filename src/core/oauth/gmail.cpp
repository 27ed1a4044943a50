#include "core/oauth/gmail.h"

#include "core/oauth/form.h"
#include "core/oauth/http.h"
#include "core/oauth/listener.h"

namespace yantu::oauth {

namespace {

StateBook& gmailStates()
{
    static StateBook book;
    return book;
}

} // namespace

GmailProvider gmailProvider()
{
    return GmailProvider{
        .authorizationEndpoint = "https://accounts.google.com/o/oauth2/auth",
        .tokenEndpoint = "https://accounts.google.com/o/oauth2/token",
        .userInfoEndpoint = "https://www.googleapis.com/oauth2/v2/userinfo",
        .clientID = YANTU_GMAIL_CLIENT_ID,
        .clientSecret = YANTU_GMAIL_CLIENT_SECRET,
        .redirectURI = YANTU_OAUTH_REDIRECT_URI,
        .scope = "https://www.googleapis.com/auth/userinfo.email https://mail.google.com/",
        .imapServer = "imap.gmail.com",
        .imapPort = "993",
    };
}

Result<void> checkGmailRegistration(const GmailProvider& p)
{
    if (p.clientID.empty() || p.clientSecret.empty() || p.redirectURI.empty()) {
        return fail("Gmail sign-in is not available: this build carries no Google OAuth client "
                    "(it must be built with gmailClientID, gmailClientSecret and oauthRedirectURI set)");
    }
    return {};
}

Result<std::string> generateGmailAuthorizationLink(const std::string& state, const GmailProvider& p)
{
    if (auto ok = checkGmailRegistration(p); !ok) {
        return fail(ok.error());
    }
    return p.authorizationEndpoint + "?" +
           formEncode({{"client_id", p.clientID},
                       {"redirect_uri", p.redirectURI},
                       {"response_type", "code"},
                       {"scope", p.scope},
                       {"state", state}});
}

Result<std::string> getGmailAccessToken(const std::string& code, const GmailProvider& p)
{
    auto res = httpPostForm(p.tokenEndpoint, formEncode({{"client_id", p.clientID},
                                                         {"client_secret", p.clientSecret},
                                                         {"code", code},
                                                         {"grant_type", "authorization_code"},
                                                         {"redirect_uri", p.redirectURI}}));
    if (!res) {
        return fail(res.error());
    }
    if (res->status != 200) {
        return fail(res->statusText);
    }
    return decodeStringMember(res->body, "access_token", "token answer");
}

Result<std::string> getGmailEmail(const std::string& accessToken, const GmailProvider& p)
{
    auto res = httpGet(p.userInfoEndpoint, {"Authorization: Bearer " + accessToken});
    if (!res) {
        return fail(res.error());
    }
    if (res->status != 200) {
        return fail(res->statusText);
    }
    return decodeStringMember(res->body, "email", "user-info answer");
}

void startGmailSignIn(SignInHandlers h, const GmailProvider& p)
{
    if (auto ok = checkGmailRegistration(p); !ok) {
        h.onError(ok.error());
        return;
    }
    auto state = gmailStates().issue();
    if (!state) {
        h.onError(state.error());
        return;
    }
    auto url = generateGmailAuthorizationLink(*state, p);
    if (!url) {
        h.onError(url.error());
        return;
    }
    if (h.openBrowser) {
        if (auto opened = h.openBrowser(*url); !opened) {
            h.onError(opened.error());
        }
    }
    auto onRedirect = [h, p](const Redirect& r) {
        if (!gmailStates().consume(r.state)) {
            h.onError(Error(stateMismatchText));
            return;
        }
        auto token = getGmailAccessToken(r.code, p);
        if (!token) {
            h.onError(token.error());
            return;
        }
        auto email = getGmailEmail(*token, p);
        if (!email) {
            h.onError(email.error());
            return;
        }
        h.onSuccess(SignInResult{p.imapServer, p.imapPort, *email, *token});
    };
    startCallbackListener(onRedirect, h.onError);
}

} // namespace yantu::oauth
