// The Gmail and Outlook flows end to end against the mock provider: a scripted
// browser loads the consent page and follows its redirect to the listener.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/oauth/gmail.h"
#include "core/oauth/listener.h"
#include "core/oauth/outlook.h"
#include "core/oauth/pkce.h"
#include "unit/oauth/listener_support.h"
#include "unit/oauth/mock_provider.h"

using namespace yantu::oauth;
using yantu::test::BrowserVisit;
using yantu::test::listenerPortIn;
using yantu::test::MockProvider;
using yantu::test::visitConsentPage;
using yantu::test::waitListenerIdle;

namespace {

constexpr const char* gmailId = "123-abc.apps.googleusercontent.com";
constexpr const char* outlookId = "0e9a1c3d-0000-4000-8000-123456789abc";
const std::string ack = acknowledgment;

GmailProvider gmailAt(const MockProvider& m)
{
    auto p = gmailProvider();
    p.authorizationEndpoint = m.url("/auth");
    p.tokenEndpoint = m.url("/token");
    p.userInfoEndpoint = m.url("/userinfo");
    p.clientID = gmailId;
    p.clientSecret = "s3cret";
    p.redirectURI = "http://localhost/callback"; // a free port for each sign-in
    return p;
}

OutlookProvider outlookAt(const MockProvider& m)
{
    auto p = outlookProvider();
    p.authorizationEndpoint = m.url("/auth");
    p.tokenEndpoint = m.url("/token");
    p.clientID = outlookId;
    p.redirectURI = "http://localhost/callback"; // a free port for each sign-in
    return p;
}

// What a flow reported, and the handlers that record it. The browser "opens"
// by remembering the address; the test then visits it.
struct Outcome {
    std::mutex mu;
    std::vector<std::string> opened;
    std::vector<SignInResult> successes;
    std::vector<std::string> errors;
    std::optional<yantu::Error> openFailure;

    SignInHandlers handlers()
    {
        return SignInHandlers{
            [this](const std::string& url) -> yantu::Result<void> {
                std::lock_guard lock(mu);
                opened.push_back(url);
                if (openFailure) {
                    return std::unexpected(*openFailure);
                }
                return {};
            },
            [this](const SignInResult& r) {
                std::lock_guard lock(mu);
                successes.push_back(r);
            },
            [this](const yantu::Error& e) {
                std::lock_guard lock(mu);
                errors.push_back(e.message());
            },
        };
    }
    std::string lastOpened()
    {
        std::lock_guard lock(mu);
        return opened.empty() ? std::string() : opened.back();
    }
};

class Flow : public ::testing::Test {
protected:
    void TearDown() override { stopCallbackListener(); }
};

} // namespace

TEST_F(Flow, GmailFillsServerPortAddressAndToken)
{
    MockProvider mock(gmailId, "s3cret");
    mock.setEmail("ana@example.com");
    Outcome out;
    startGmailSignIn(out.handlers(), gmailAt(mock));
    ASSERT_EQ(out.opened.size(), 1u);
    EXPECT_TRUE(listenerActive());

    BrowserVisit v = visitConsentPage(out.lastOpened());
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, ack);
    ASSERT_TRUE(out.errors.empty()) << out.errors[0];
    ASSERT_EQ(out.successes.size(), 1u);
    const auto& r = out.successes[0];
    EXPECT_EQ(r.serverAddress, "imap.gmail.com");
    EXPECT_EQ(r.serverPort, "993");
    EXPECT_EQ(r.username, "ana@example.com");
    EXPECT_TRUE(r.accessToken.starts_with("ya29.token-")) << r.accessToken;
    // The consent page got exactly the seven keys, with a fresh state, asking
    // for offline access (a refresh token) with a consent each time.
    auto q = mock.lastAuthorizationQuery();
    ASSERT_EQ(q.size(), 7u);
    EXPECT_EQ(firstValue(q, "state").size(), 43u);
    EXPECT_EQ(firstValue(q, "access_type"), "offline");
    EXPECT_EQ(firstValue(q, "prompt"), "consent");
    EXPECT_FALSE(r.tokens == nullptr) << "the refresh token renews the sign-in during a run";
    EXPECT_TRUE(waitListenerIdle());
}

TEST_F(Flow, OutlookExchangesTheCodeWithItsVerifier)
{
    MockProvider mock(outlookId);
    Outcome out;
    startOutlookSignIn(out.handlers(), outlookAt(mock));
    BrowserVisit v = visitConsentPage(out.lastOpened());
    EXPECT_EQ(v.body, ack);
    ASSERT_TRUE(out.errors.empty()) << out.errors[0];
    ASSERT_EQ(out.successes.size(), 1u);
    EXPECT_EQ(out.successes[0].serverAddress, "outlook.office365.com");
    EXPECT_EQ(out.successes[0].serverPort, "993");
    EXPECT_EQ(out.successes[0].username, "");
    EXPECT_TRUE(out.successes[0].accessToken.starts_with("ya29.token-"));
    EXPECT_TRUE(out.successes[0].tokens);
    const auto q = mock.lastAuthorizationQuery();
    // Personal and work accounts alike, with a refresh token: the request the
    // browser is given, as it is given (the scripted browser escapes a "+" again).
    const std::string opened = out.lastOpened();
    EXPECT_EQ(firstValue(parseQuery(opened.substr(opened.find('?') + 1)), "scope"),
              "https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
    auto posts = mock.requests("/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(generateCodeChallenge(firstValue(parseQuery(posts[0].body), "code_verifier")),
              firstValue(q, "code_challenge"));
}

// The redirect URI names no port: the listener takes a free one, and the
// authorization request and the code exchange both carry it.
TEST_F(Flow, ListenerTakesAFreePortWhenTheRedirectUriNamesNone)
{
    for (const bool gmail : {true, false}) {
        SCOPED_TRACE(gmail ? "Gmail" : "Outlook");
        MockProvider mock(gmail ? gmailId : outlookId, gmail ? "s3cret" : "");
        Outcome out;
        if (gmail) {
            startGmailSignIn(out.handlers(), gmailAt(mock));
        } else {
            startOutlookSignIn(out.handlers(), outlookAt(mock));
        }
        const std::string sent = firstValue(parseQuery(out.lastOpened().substr(out.lastOpened().find('?') + 1)),
                                            "redirect_uri");
        const int port = redirectPort(sent);
        EXPECT_GT(port, 0) << sent;
        EXPECT_EQ(sent, "http://localhost:" + std::to_string(port) + "/callback");
        BrowserVisit v = visitConsentPage(out.lastOpened());
        EXPECT_EQ(v.body, ack);
        ASSERT_TRUE(out.errors.empty()) << out.errors[0];
        EXPECT_EQ(out.successes.size(), 1u);
        auto posts = mock.requests("/token");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(firstValue(parseQuery(posts[0].body), "redirect_uri"), sent);
        ASSERT_TRUE(waitListenerIdle());
    }
}

// The user refused: the provider sends no code; the exchange is refused and
// reported by its status text; the browser still gets its page.
TEST_F(Flow, RefusedConsentEndsInTheTokenEndpointsRefusal)
{
    MockProvider mock(gmailId, "s3cret");
    mock.setDeny(true);
    Outcome out;
    startGmailSignIn(out.handlers(), gmailAt(mock));
    BrowserVisit v = visitConsentPage(out.lastOpened());
    EXPECT_EQ(v.body, ack);
    EXPECT_TRUE(out.successes.empty());
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], "400 Bad Request");
    auto posts = mock.requests("/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("&code=&"), std::string::npos) << posts[0].body;
}

// A redirect that this program did not ask for (login CSRF: an attacker's code
// pushed at the listener) is refused before anything is exchanged.
TEST_F(Flow, ARedirectWithoutOurStateExchangesNothing)
{
    const char* forged[] = {"/callback?code=attackers-code", "/callback?code=attackers-code&state=guess"};
    for (const char* path : forged) {
        SCOPED_TRACE(path);
        MockProvider mock(gmailId, "s3cret");
        Outcome out;
        startGmailSignIn(out.handlers(), gmailAt(mock));
        auto res = yantu::test::getCallback("127.0.0.1", path, listenerPortIn(out.lastOpened()));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, ack);
        EXPECT_TRUE(out.successes.empty());
        ASSERT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(out.errors[0], stateMismatchText);
        EXPECT_TRUE(mock.requests("/token").empty());
        EXPECT_TRUE(mock.requests("/userinfo").empty());
        ASSERT_TRUE(waitListenerIdle());
    }
}

TEST_F(Flow, AStateIsAcceptedOnlyOnce)
{
    MockProvider mock(gmailId, "s3cret");
    Outcome out;
    startGmailSignIn(out.handlers(), gmailAt(mock));
    BrowserVisit v = visitConsentPage(out.lastOpened());
    ASSERT_EQ(out.successes.size(), 1u);
    ASSERT_TRUE(waitListenerIdle());
    // The same redirect again, to a new sign-in's listener.
    Outcome again;
    startGmailSignIn(again.handlers(), gmailAt(mock));
    const std::string prefix = "http://localhost:" + std::to_string(redirectPort(v.callbackUrl));
    ASSERT_TRUE(v.callbackUrl.starts_with(prefix)) << v.callbackUrl;
    auto res = yantu::test::getCallback("127.0.0.1", v.callbackUrl.substr(prefix.size()),
                                        listenerPortIn(again.lastOpened()));
    ASSERT_TRUE(res);
    ASSERT_EQ(again.errors.size(), 1u);
    EXPECT_EQ(again.errors[0], stateMismatchText);
    EXPECT_EQ(mock.requests("/token").size(), 1u);
}

// Two presses before any consent: one listener, held by the first press; the
// second page's redirect is exchanged with its own verifier and succeeds.
TEST_F(Flow, OutlookPressedTwiceCompletesWithTheSecondPage)
{
    MockProvider mock(outlookId);
    Outcome first;
    Outcome second;
    startOutlookSignIn(first.handlers(), outlookAt(mock));
    startOutlookSignIn(second.handlers(), outlookAt(mock));
    BrowserVisit v = visitConsentPage(second.lastOpened());
    EXPECT_EQ(v.body, ack);
    EXPECT_TRUE(second.successes.empty());
    EXPECT_TRUE(second.errors.empty());
    ASSERT_TRUE(first.errors.empty()) << first.errors[0];
    ASSERT_EQ(first.successes.size(), 1u);
}

// ...and so does the first page's: each sign-in keeps its own verifier.
TEST_F(Flow, OutlookPressedTwiceCompletesWithTheFirstPage)
{
    MockProvider mock(outlookId);
    Outcome first;
    Outcome second;
    startOutlookSignIn(first.handlers(), outlookAt(mock));
    startOutlookSignIn(second.handlers(), outlookAt(mock));
    BrowserVisit v = visitConsentPage(first.lastOpened());
    EXPECT_EQ(v.body, ack);
    ASSERT_TRUE(first.errors.empty()) << first.errors[0];
    EXPECT_EQ(first.successes.size(), 1u);
    // Two pages, two verifiers.
    auto challenge = [](const std::string& url) {
        return firstValue(parseQuery(url.substr(url.find('?') + 1)), "code_challenge");
    };
    EXPECT_NE(challenge(first.lastOpened()), challenge(second.lastOpened()));
}

// An Outlook redirect reaching a Gmail sign-in's listener is not Gmail's: it is
// refused by its state, and nothing is sent to either provider's token endpoint.
TEST_F(Flow, OutlookPageCompletedWhileGmailListens)
{
    MockProvider google(gmailId, "s3cret");
    MockProvider microsoft(outlookId);
    Outcome gmail;
    Outcome outlook;
    startGmailSignIn(gmail.handlers(), gmailAt(google));
    startOutlookSignIn(outlook.handlers(), outlookAt(microsoft));
    BrowserVisit v = visitConsentPage(outlook.lastOpened());
    EXPECT_EQ(v.body, ack);
    ASSERT_EQ(gmail.errors.size(), 1u);
    EXPECT_EQ(gmail.errors[0], stateMismatchText);
    EXPECT_TRUE(outlook.errors.empty());
    EXPECT_TRUE(google.requests("/token").empty());
    EXPECT_TRUE(microsoft.requests("/token").empty());
}

// A token answer without access_token: the empty token is looked up and refused.
TEST_F(Flow, GmailTokenAnswerWithoutTokenIsRefusedAtTheLookup)
{
    MockProvider mock(gmailId, "s3cret");
    mock.setTokenAnswer(MockProvider::Answer{200, R"({"token_type":"Bearer"})"});
    Outcome out;
    startGmailSignIn(out.handlers(), gmailAt(mock));
    visitConsentPage(out.lastOpened());
    EXPECT_TRUE(out.successes.empty());
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], "401 Unauthorized");
    auto gets = mock.requests("/userinfo");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].authorization, "Bearer");
}

TEST_F(Flow, ABrowserThatWillNotOpenIsReportedAndTheListenerStillWaits)
{
    MockProvider mock(outlookId);
    Outcome out;
    out.openFailure = yantu::Error("no browser here");
    startOutlookSignIn(out.handlers(), outlookAt(mock));
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], "no browser here");
    EXPECT_TRUE(listenerActive());
    // The user opens the address by hand.
    BrowserVisit v = visitConsentPage(out.lastOpened());
    EXPECT_EQ(v.body, ack);
    EXPECT_EQ(out.successes.size(), 1u);
}

// A redirect URI that names a port someone else holds.
TEST_F(Flow, ATakenPortReachesTheFlowsErrorCallback)
{
    yantu::test::PortSquatter squatter("127.0.0.1");
    ASSERT_TRUE(squatter.bound());
    MockProvider mock(gmailId, "s3cret");
    Outcome out;
    auto p = gmailAt(mock);
    p.redirectURI = "http://localhost:" + std::to_string(squatter.port()) + "/callback";
    startGmailSignIn(out.handlers(), p);
    squatter.release();
    EXPECT_FALSE(listenerActive());
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_TRUE(out.errors[0].starts_with("Cannot receive the sign-in answer from the browser: ")) << out.errors[0];
}
