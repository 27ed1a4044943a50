#pragma once
// What the Gmail and Outlook sign-in flows share: the result they deliver, the
// handlers the window or the terminal gives them, the check of the redirect's
// `state`, and the reading of the providers' JSON answers.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/access_token.h"
#include "core/error.h"

namespace yantu::oauth {

// What a successful sign-in fills in: the provider's IMAP server and port, the
// account's address (Gmail only; empty for Outlook) and the access token.
struct SignInResult {
    std::string serverAddress;
    std::string serverPort;
    std::string username;
    std::string accessToken;
    // Renews accessToken during a run, with the refresh token the provider gave;
    // held in memory only, by whoever runs the import.
    AccessTokenSourcePtr tokens;
};

struct SignInHandlers {
    // Opens the consent page. A failure goes to onError and the flow goes on:
    // the user may open the address by hand.
    std::function<Result<void>(const std::string& url)> openBrowser;
    // Called once, on the listener's request thread, with the browser waiting:
    // it writes the fields and then reports success.
    std::function<void(const SignInResult&)> onSuccess;
    // Every failure; may be called more than once for one sign-in, and from the
    // listener's request thread.
    std::function<void(const Error&)> onError;
};

// One sign-in's own values: the `state` sent with its authorization request,
// its PKCE verifier, and the redirect URI it gave (with the listener's port).
struct PendingSignIn {
    std::string state;
    std::string verifier;
    std::string redirectURI;
};

// The sign-ins whose authorization requests are not yet answered. A redirect is
// accepted only with one of their states, and each once: a redirect that this
// program did not ask for (login CSRF) exchanges nothing. A second sign-in
// leaves the first one's verifier alone, so either page's code can be exchanged.
class StateBook {
public:
    Result<PendingSignIn> issue(const std::string& redirectURI);
    std::optional<PendingSignIn> consume(const std::string& state);

private:
    static constexpr std::size_t maxOutstanding = 16;
    std::mutex m_mu;
    std::deque<PendingSignIn> m_outstanding;
};

// The text reported for a redirect whose state is not one the program sent.
extern const char* const stateMismatchText;

// The steps both flows share: start the listener (on the port of
// configuredRedirectURI, or a free one when it names none), issue a state and
// verifier for the redirect URI with that port, build the consent page's
// address and ask for the browser. The caller has checked the registration. A redirect is exchanged only when it carries a state issued here;
// `exchange` turns its code into the result, with that sign-in's own values.
void runSignIn(SignInHandlers h, StateBook& states, const std::string& configuredRedirectURI,
               const std::function<Result<std::string>(const PendingSignIn&)>& authorizationLink,
               std::function<Result<SignInResult>(const std::string& code, const PendingSignIn&)> exchange);

// Reads the text member `member` of a JSON object answer; an absent or null
// member is the empty text. `answer` names the answer in error texts.
Result<std::string> decodeStringMember(const std::string& body, const std::string& member, const std::string& answer);

struct HttpResponse;
// The text member `member` of a 200 answer; any other status fails with the
// status text ("400 Bad Request"), a transport failure with its own error.
Result<std::string> answerMember(const Result<HttpResponse>& res, const std::string& member,
                                 const std::string& answer);

} // namespace yantu::oauth
