#pragma once
// What the Gmail and Outlook sign-in flows share: the result they deliver, the
// handlers the window or the terminal gives them, the check of the redirect's
// `state`, and the reading of the providers' JSON answers.
#include <deque>
#include <functional>
#include <mutex>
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

// The `state` values sent with authorization requests and not yet answered.
// A redirect is accepted only with one of them, and each is accepted once: a
// redirect that this program did not ask for (login CSRF) exchanges nothing.
class StateBook {
public:
    Result<std::string> issue();
    bool consume(const std::string& state);

private:
    static constexpr std::size_t maxOutstanding = 16;
    std::mutex m_mu;
    std::deque<std::string> m_outstanding;
};

// The text reported for a redirect whose state is not one the program sent.
extern const char* const stateMismatchText;

// The steps both flows share: issue a state, build the consent page's address
// with it (which fails when the build carries no OAuth client), ask for the
// browser, and start the listener. A redirect is exchanged only when it carries
// a state issued here; `exchange` turns its code into the result.
void runSignIn(SignInHandlers h, StateBook& states,
               const std::function<Result<std::string>(const std::string& state)>& authorizationLink,
               std::function<Result<SignInResult>(const std::string& code)> exchange);

// Reads the text member `member` of a JSON object answer; an absent or null
// member is the empty text. `answer` names the answer in error texts.
Result<std::string> decodeStringMember(const std::string& body, const std::string& member, const std::string& answer);

struct HttpResponse;
// The text member `member` of a 200 answer; any other status fails with the
// status text ("400 Bad Request"), a transport failure with its own error.
Result<std::string> answerMember(const Result<HttpResponse>& res, const std::string& member,
                                 const std::string& answer);

} // namespace yantu::oauth
