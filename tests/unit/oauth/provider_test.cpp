// The token and user-info requests against a mock provider over HTTPS: the exact
// requests, and every way an answer can be refused or unreadable.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/oauth/gmail.h"
#include "core/oauth/http.h"
#include "core/oauth/outlook.h"
#include "core/oauth/pkce.h"
#include "support/environment.h"
#include "unit/oauth/mock_provider.h"

using namespace yantu::oauth;
using yantu::test::MockProvider;

namespace {

constexpr const char* gmailId = "123-abc.apps.googleusercontent.com";
constexpr const char* outlookId = "0e9a1c3d-0000-4000-8000-123456789abc";
constexpr const char* redirect = "http://localhost:1080/callback";

// Starts from the real provider settings and replaces only the endpoints and the client's values,
// so whatever else gmailProvider() sets is what the tests run with. The URLs contain the mock's
// port, so the mock has to be alive when a request is made.
GmailProvider gmailAt(const MockProvider& m)
{
    auto p = gmailProvider();
    p.authorizationEndpoint = m.url("/auth");
    p.tokenEndpoint = m.url("/token");
    p.userInfoEndpoint = m.url("/userinfo");
    p.clientID = gmailId;
    p.clientSecret = "s3cret";
    p.redirectURI = redirect;
    return p;
}

// Sets no client secret, unlike gmailAt(): the exact request expected below carries none.
OutlookProvider outlookAt(const MockProvider& m)
{
    auto p = outlookProvider();
    p.authorizationEndpoint = m.url("/auth");
    p.tokenEndpoint = m.url("/token");
    p.clientID = outlookId;
    p.redirectURI = redirect;
    return p;
}

// The access token of an exchange, for the checks the token and user-info requests share.
yantu::Result<std::string> accessOf(const yantu::Result<TokenGrant>& grant)
{
    // Reduces a grant to its access token and passes an error on, so that an exchange has the same
    // result type as getGmailEmail() and fits the same table of calls.
    if (!grant) return yantu::fail(grant.error());
    return grant->accessToken;
}

} // namespace

TEST(Provider, GmailTokenAndUserInfoRequestsAreExact)
{
    MockProvider mock(gmailId, "s3cret");
    // The set answer is needed because the mock never issued the code used below and would refuse
    // it. It leaves the mock as a plain recorder of the request.
    mock.setTokenAnswer(
        MockProvider::Answer{200, R"({"access_token":"tok/1","refresh_token":"1//r","expires_in":3599,"scope":"x"})"});
    // The code holds a slash, a space and a plus sign, which form encoding treats differently:
    // "4/0A b+c" has to arrive as "4%2F0A+b%2Bc". A plus sent as it is would be read back as a
    // space.
    auto grant = exchangeGmailCode("4/0A b+c", gmailAt(mock));
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->accessToken, "tok/1");
    EXPECT_EQ(grant->refreshToken, "1//r");
    EXPECT_EQ(grant->expiresIn, std::chrono::seconds(3599));
    auto posts = mock.requests("/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
    // The body is compared whole, so an extra parameter or another order fails the test as well.
    // The names are in alphabetical order.
    EXPECT_EQ(posts[0].body, "client_id=123-abc.apps.googleusercontent.com&client_secret=s3cret&code=4%2F0A+b%2Bc"
                             "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A1080%2Fcallback");

    mock.setUserInfoAnswer(MockProvider::Answer{200, R"({"id":"7","email":"ana@example.com","verified_email":true})"});
    auto email = getGmailEmail("tok/1", gmailAt(mock));
    ASSERT_TRUE(email) << email.error().message();
    EXPECT_EQ(*email, "ana@example.com");
    auto gets = mock.requests("/userinfo");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].method, "GET");
    // With a set answer the mock accepts any header, so the bearer token is checked here from the
    // record.
    EXPECT_EQ(gets[0].authorization, "Bearer tok/1");
    EXPECT_EQ(gets[0].body, "");
}

TEST(Provider, OutlookTokenRequestCarriesTheSignInsVerifier)
{
    MockProvider mock(outlookId);
    mock.setTokenAnswer(MockProvider::Answer{200, R"({"access_token":"EwB.tok","token_type":"Bearer"})"});
    // Holds only characters that form encoding leaves alone, which is why it can be put into the
    // expected body as it is.
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    auto grant = exchangeOutlookCode("M.C1_x", verifier, outlookAt(mock));
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->accessToken, "EwB.tok");
    auto posts = mock.requests("/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].body, "client_id=0e9a1c3d-0000-4000-8000-123456789abc&code=M.C1_x&code_verifier=" +
                                 verifier +
                                 "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A1080%2Fcallback");
}

// Every answer but a readable 200 is an error: a refusal by its status text, an
// unreadable body by the decoder's complaint. An absent member is the empty text.
TEST(Provider, AnswersAreCheckedTheSameWayByEveryRequest)
{
    // One row serves all three calls, which is why the bodies that carry a value have both
    // access_token and email: each decoder reads its own member and ignores the other.
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool ok;
        std::string expect; // the value when ok, else the start of the error text
    };
    // The 201 row has readable members and still fails, since 200 is the only status accepted. A
    // null member counts as absent and gives empty text, while a number or an object in its place
    // is an error.
    const Case cases[] = {
        {"refused", 400, R"({"error":"invalid_grant"})", false, "400 Bad Request"},
        {"unauthorized", 401, "{}", false, "401 Unauthorized"},
        {"server error", 503, "", false, "503 Service Unavailable"},
        {"other success code", 201, R"({"access_token":"t","email":"e"})", false, "201 Created"},
        {"not JSON", 200, "<html>nope</html>", false, "cannot read the "},
        {"truncated JSON", 200, R"({"access_token":"t)", false, "cannot read the "},
        {"not an object", 200, R"(["t"])", false, "cannot read the "},
        {"member is a number", 200, R"({"access_token":42,"email":42})", false, "cannot read the "},
        {"member is an object", 200, R"({"access_token":{},"email":{}})", false, "cannot read the "},
        {"members absent", 200, R"({"token_type":"Bearer"})", true, ""},
        {"members null", 200, R"({"access_token":null,"email":null})", true, ""},
        {"present", 200, R"({"access_token":"v","email":"v"})", true, "v"},
    };
    // One mock serves both providers although it knows only the Gmail client. That works because
    // an answer is set before each call, so the client ID is not checked.
    MockProvider mock(gmailId, "s3cret");
    using Call = std::function<yantu::Result<std::string>()>;
    // The lambdas refer to the mock and build the provider anew on each call, so the mock has to
    // be declared before them.
    const std::pair<const char*, Call> calls[] = {
        {"gmail token", [&] { return accessOf(exchangeGmailCode("c", gmailAt(mock))); }},
        {"gmail user info", [&] { return getGmailEmail("t", gmailAt(mock)); }},
        {"outlook token", [&] { return accessOf(exchangeOutlookCode("c", "v", outlookAt(mock))); }},
    };
    for (const auto& c : cases) {
        // Both endpoints get the row's answer, so the loop need not know which one a call uses.
        mock.setTokenAnswer(MockProvider::Answer{c.status, c.body});
        mock.setUserInfoAnswer(MockProvider::Answer{c.status, c.body});
        for (const auto& [what, call] : calls) {
            SCOPED_TRACE(std::string(c.name) + " / " + what);
            auto r = call();
            if (c.ok) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(*r, c.expect);
            } else {
                // The value is streamed only if the assertion fails, which is when there is a
                // value to read.
                ASSERT_FALSE(r) << *r;
                // Only the start is compared, because what follows "cannot read the " differs with
                // the call and the decoder's complaint.
                EXPECT_TRUE(r.error().message().starts_with(c.expect)) << r.error().message();
            }
        }
    }
}

TEST(Provider, TransportFailuresNameMethodAndQuotedUrl)
{
    std::string closedTokenUrl;
    std::string closedInfoUrl;
    {
        // The mock lives only to the end of this block. Its URLs are copied out first, and
        // afterwards they point to a port on which it no longer listens, so the connection fails.
        MockProvider gone(gmailId);
        closedTokenUrl = gone.url("/token");
        closedInfoUrl = gone.url("/userinfo");
    }
    auto p = gmailProvider();
    p.clientID = gmailId;
    p.clientSecret = "s";
    p.tokenEndpoint = closedTokenUrl;
    p.userInfoEndpoint = closedInfoUrl;
    auto token = exchangeGmailCode("c", p);
    ASSERT_FALSE(token);
    // What follows the colon is the transport's own text, so only the method and the quoted URL
    // are compared.
    EXPECT_TRUE(token.error().message().starts_with("Post \"" + closedTokenUrl + "\": ")) << token.error().message();
    auto email = getGmailEmail("t", p);
    ASSERT_FALSE(email);
    EXPECT_TRUE(email.error().message().starts_with("Get \"" + closedInfoUrl + "\": ")) << email.error().message();

    // A server whose certificate the trusted roots do not vouch for is refused.
    MockProvider untrusted(outlookId, {}, "untrusted");
    // This answer would make the exchange succeed if the client accepted the certificate, so a
    // missing check could not go unnoticed.
    untrusted.setTokenAnswer(MockProvider::Answer{200, R"({"access_token":"leaked"})"});
    auto o = outlookAt(untrusted);
    auto refused = exchangeOutlookCode("c", "v", o);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Post \"" + o.tokenEndpoint + "\": ")) << refused.error().message();
    // token() records before anything else, so an empty list shows that the client gave up before
    // sending the code.
    EXPECT_TRUE(untrusted.requests("/token").empty());

    // Codes and tokens never travel in the clear.
    o.tokenEndpoint = "http://127.0.0.1:9/token";
    auto plain = exchangeOutlookCode("c", "v", o);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().message().starts_with("Post \"http://127.0.0.1:9/token\": ")) << plain.error().message();
}

// The HTTPS client trusts what the IMAP connection trusts: with no
// SSL_CERT_FILE, the system's roots (on Windows its ROOT store).
TEST(Provider, SystemRootsAloneAreTrusted)
{
#ifndef _WIN32
    // GTEST_SKIP returns from the test, so on other systems the rest is compiled but not run.
    GTEST_SKIP() << "the test CA is a system root only in the Wine prefix of the Windows checks";
#endif
    MockProvider mock(gmailId, "s3cret");
    mock.setTokenAnswer(MockProvider::Answer{200, R"({"access_token":"tok/2"})"});
    // Has to precede the exchange: with the variable set, trust could come from the file it names,
    // and success would say nothing about the system's roots.
    yantu::test::ScopedEnvironment noFile("SSL_CERT_FILE", std::nullopt);
    auto grant = exchangeGmailCode("code", gmailAt(mock));
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->accessToken, "tok/2");
}

// A phrase sent by the server wins over the standard one, as "400 Nope" shows. A code that has no
// standard phrase, such as 599, gives the bare number without a trailing space.
TEST(Provider, StatusTextWithoutReasonPhraseUsesTheStandardOne)
{
    EXPECT_EQ(statusText(400, ""), "400 Bad Request");
    EXPECT_EQ(statusText(429, ""), "429 Too Many Requests");
    EXPECT_EQ(statusText(400, "Nope"), "400 Nope");
    EXPECT_EQ(statusText(599, ""), "599");
}
