// Form encoding, query parsing, PKCE and the exact consent-page addresses.
#include <gtest/gtest.h>

#include <set>

#include "core/base64.h"
#include "core/oauth/clients.h"
#include "core/oauth/form.h"
#include "core/oauth/gmail.h"
#include "core/oauth/listener.h"
#include "core/oauth/outlook.h"
#include "core/oauth/pkce.h"

using namespace yantu::oauth;
using yantu::base64UrlEncode;

// Checks the string building beneath a sign-in against fixed expected values, from single bytes up
// to whole addresses. Escaping, sorted encoding and parsing come first, then the verifier and its
// challenge, and the authorization links combine them all. testGmail and testOutlook take the real
// providers and fix the client values, so a link can be compared as one exact string. The
// configured clients are state shared by the process: gmailProvider and outlookProvider read them
// when called, so the test that sets them must also clear them.
TEST(FormEncoding, EscapesEachByte)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // A space becomes "+", so a literal "+" has to become %2B or the two could not be told apart
    // on decoding. Escaping works on bytes, not characters: the two-byte UTF-8 letter gives two
    // escapes. The case with a zero byte passes its length of 3, because a plain literal would end
    // at that byte and test an empty string.
    const Case cases[] = {
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"a+b", "a%2Bb"},
        {"http://localhost:1080/callback", "http%3A%2F%2Flocalhost%3A1080%2Fcallback"},
        {"100%", "100%25"},
        {"*!'()", "%2A%21%27%28%29"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(formEscape(c.in), c.out);
    }
}

TEST(FormEncoding, SortsKeysByBytesAndKeepsOrderOfEqualKeys)
{
    // Byte order puts "Z" (0x5A) before "a" (0x61). The two "a" pairs stay as given, 2 before 1,
    // so the sort must be stable and look at the key alone. An empty value still keeps its "=".
    EXPECT_EQ(formEncode({{"scope", "a b"}, {"Z", "1"}, {"client_id", "x"}, {"a", "2"}, {"a", "1"}, {"e", ""}}),
              "Z=1&a=2&a=1&client_id=x&e=&scope=a+b");
    EXPECT_EQ(formEncode({}), "");
}

TEST(FormEncoding, ParsesQueries)
{
    struct Case {
        std::string query;
        std::string code;
    };
    // The first usable "code" wins, and a pair splits at its first "=", so "code=a=b" yields
    // "a=b". A missing key gives an empty string, which is how a refused consent reads here.
    const Case cases[] = {
        {"code=abc&state=s", "abc"},
        {"state=s&code=1&code=2", "1"},
        {"code=a%2Fb+c%2B", "a/b c+"},
        {"code=a=b", "a=b"},
        {"error=access_denied&state=s", ""},
        {"code=%zz&code=ok", "ok"},       // a bad escape drops its pair only
        {"code=%4&code=ok", "ok"},        // so does a cut-short one
        {"code=x;y&code=ok", "ok"},       // and a semicolon
        {"&&code=ok&", "ok"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(firstValue(parseQuery(c.query), "code"), c.code);
    }
    // A round trip through both directions keeps every byte.
    const std::string awkward = "a b+c/d%e&f=g\xC3\xA9";
    // The value contains the separators and the escape signs themselves, so one missed escape
    // would split the pair or change the text.
    EXPECT_EQ(firstValue(parseQuery(formEncode({{"k", awkward}})), "k"), awkward);
    // A key without "=" is kept with an empty value; at(0) throws if the pair was dropped instead
    // of reading past the end.
    EXPECT_EQ(parseQuery("flag").at(0), (std::pair<std::string, std::string>{"flag", ""}));
}

TEST(Pkce, ReproducesRfc7636AppendixB)
{
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37, 79, 250, 96,  125, 216, 173, 187, 186,
                                    22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
    // The array has no terminator, so the length comes from sizeof. Its 32 octets make 43
    // characters: ten groups of three give 40, and the last two octets give 3.
    const std::string verifier = base64UrlEncode(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // The challenge hashes the verifier's text, not the 32 octets behind it.
    EXPECT_EQ(generateCodeChallenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlHasNoPaddingAndTheUrlAlphabet)
{
    EXPECT_EQ(base64UrlEncode(""), "");
    EXPECT_EQ(base64UrlEncode("f"), "Zg");
    EXPECT_EQ(base64UrlEncode("fo"), "Zm8");
    EXPECT_EQ(base64UrlEncode("foo"), "Zm9v");
    // These 16 bits split into 62, 63 and, padded with two zero bits, 60: "-", "_" and "8". The
    // first two are where this alphabet differs from plain base64.
    EXPECT_EQ(base64UrlEncode("\xFB\xFF"), "-_8");
}

TEST(Pkce, VerifiersAreFreshAndWellFormed)
{
    auto first = newCodeVerifier();
    auto second = newCodeVerifier();
    // Both results are dereferenced below, so a failed one must end the test here.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const auto& v : {*first, *second}) {
        SCOPED_TRACE(v);
        // 43 is the shortest verifier RFC 7636 allows.
        EXPECT_EQ(v.size(), 43u);
        EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // A SHA-256 digest is 32 bytes, so the challenge has 43 characters whatever the verifier's
        // length.
        EXPECT_EQ(generateCodeChallenge(v).size(), 43u);
    }
}

namespace {

// Only the client values and the redirect are replaced; the endpoints and scopes stay those of
// gmailProvider, so the exact link test covers them too.
GmailProvider testGmail()
{
    auto p = gmailProvider();
    p.clientID = "123-abc.apps.googleusercontent.com";
    p.clientSecret = "s3cret";
    p.redirectURI = "http://localhost:1080/callback";
    return p;
}

// No secret is set: the Outlook link carries a code challenge instead.
OutlookProvider testOutlook()
{
    auto p = outlookProvider();
    p.clientID = "0e9a1c3d-0000-4000-8000-123456789abc";
    p.redirectURI = "http://localhost:1080/callback";
    return p;
}

} // namespace

TEST(AuthorizationLink, GmailIsExact)
{
    // The "+" in the state shows that the caller's value is escaped as well, ending up as %2B.
    auto url = generateGmailAuthorizationLink("st+te", testGmail());
    ASSERT_TRUE(url) << url.error().message();
    // Offline access with a consent each time: a refresh token with every sign-in.
    EXPECT_EQ(*url, "https://accounts.google.com/o/oauth2/auth?access_type=offline"
                    "&client_id=123-abc.apps.googleusercontent.com&prompt=consent"
                    "&redirect_uri=http%3A%2F%2Flocalhost%3A1080%2Fcallback&response_type=code"
                    "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+https%3A%2F%2Fmail.google.com%2F"
                    "&state=st%2Bte");
}

TEST(AuthorizationLink, OutlookIsExactWithItsSignInsVerifier)
{
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    auto url = generateOutlookAuthorizationLink("st4te", verifier, testOutlook());
    ASSERT_TRUE(url) << url.error().message();
    // Only the challenge may appear in the address. The verifier stays with the program until the
    // code exchange, and comparing the whole string would expose it here.
    EXPECT_EQ(*url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"
                    "?client_id=0e9a1c3d-0000-4000-8000-123456789abc&code_challenge=" +
                        generateCodeChallenge(verifier) +
                        "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A1080%2Fcallback"
                        "&response_type=code&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+offline_access"
                        "&state=st4te");
}

TEST(AuthorizationLink, RealEndpointsAndServers)
{
    const auto g = gmailProvider();
    EXPECT_EQ(g.tokenEndpoint, "https://accounts.google.com/o/oauth2/token");
    EXPECT_EQ(g.userInfoEndpoint, "https://www.googleapis.com/oauth2/v2/userinfo");
    EXPECT_EQ(g.imapServer, "imap.gmail.com");
    EXPECT_EQ(g.imapPort, "993");
    const auto o = outlookProvider();
    EXPECT_EQ(o.tokenEndpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(o.imapServer, "outlook.office365.com");
    EXPECT_EQ(o.imapPort, "993");
    EXPECT_EQ(g.redirectURI, o.redirectURI);
}

// A build without a registration must refuse before any page opens or any
// listener starts, instead of sending the user to a broken consent page.
TEST(AuthorizationLink, MissingRegistrationFailsClearly)
{
    // Gmail needs both the identifier and the secret, so removing the secret alone must be enough
    // to refuse.
    auto g = testGmail();
    g.clientSecret.clear();
    auto o = testOutlook();
    o.clientID.clear();
    EXPECT_FALSE(generateGmailAuthorizationLink("s", g));
    EXPECT_FALSE(generateOutlookAuthorizationLink("s", "v", o));

    int opened = 0;
    std::vector<std::string> errors;
    // The handlers capture locals by reference, and the results are read right after the two
    // starts with no waiting, so a refusal has to be reported before the start call returns.
    SignInHandlers h{
        [&](const std::string&) -> yantu::Result<void> {
            ++opened;
            return {};
        },
        [&](const SignInResult&) { ADD_FAILURE() << "success without a registration"; },
        [&](const yantu::Error& e) { errors.push_back(e.message()); },
    };
    startGmailSignIn(h, g);
    startOutlookSignIn(h, o);
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(listenerActive());
    // Guards the indexing below; the order of the errors follows the order of the two starts.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("Gmail sign-in is not available"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("Outlook sign-in is not available"), std::string::npos) << errors[1];
}

// The build's registration wins per provider; a stock build takes the configured
// one, and a Google identifier never travels with the other source's secret.
TEST(OAuthClients, BuildWinsPerProviderAndConfiguredServesAStockBuild)
{
    const OAuthClients configured{"org-id.apps.googleusercontent.com", "org-secret", "org-outlook-guid"};
    // The built Google identifier decides where both Google values come from. With "b-id" and no
    // secret the result keeps the empty secret, since filling in "org-secret" would mix two
    // registrations. With no built identifier, both values come from the configured clients.
    // Outlook's identifier is chosen separately.
    struct Case {
        const char* name;
        OAuthClients built;
        OAuthClients want;
    } cases[] = {
        {"stock build", {}, configured},
        {"build has both", {"b-id", "b-secret", "b-guid"}, {"b-id", "b-secret", "b-guid"}},
        {"build has Google only", {"b-id", "b-secret", ""}, {"b-id", "b-secret", "org-outlook-guid"}},
        {"build has Microsoft only", {"", "", "b-guid"}, {configured.gmailClientID, "org-secret", "b-guid"}},
        {"build id without secret", {"b-id", "", ""}, {"b-id", "", "org-outlook-guid"}},
    };
    for (const auto& c : cases) {
        const auto got = effectiveClients(c.built, configured);
        EXPECT_EQ(got.gmailClientID, c.want.gmailClientID) << c.name;
        EXPECT_EQ(got.gmailClientSecret, c.want.gmailClientSecret) << c.name;
        EXPECT_EQ(got.outlookClientID, c.want.outlookClientID) << c.name;
    }
}

// In this (stock) test build the providers start the flow with the configured
// client once it is set, and refuse again once it is cleared.
TEST(OAuthClients, ProvidersTakeTheConfiguredClient)
{
    // A built-in registration would win over the configured one and make the expectations below
    // meaningless.
    ASSERT_TRUE(builtInClients().gmailClientID.empty()) << "the test build must carry no registration";
    setConfiguredClients({"org-id.apps.googleusercontent.com", "org-secret", "org-outlook-guid"});
    const auto g = gmailProvider();
    const auto o = outlookProvider();
    // Cleared before any check, because a failing ASSERT returns early and would leave the setting
    // behind for later tests. The two providers must keep the values they were created with.
    setConfiguredClients({});
    EXPECT_EQ(g.clientID, "org-id.apps.googleusercontent.com");
    EXPECT_EQ(g.clientSecret, "org-secret");
    EXPECT_EQ(o.clientID, "org-outlook-guid");
    auto link = generateGmailAuthorizationLink("st", g);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_NE(link->find("client_id=org-id.apps.googleusercontent.com"), std::string::npos) << *link;
    EXPECT_TRUE(generateOutlookAuthorizationLink("st", "v", o));
    // A provider created after the clearing has no registration again.
    EXPECT_FALSE(checkGmailRegistration(gmailProvider()));
    EXPECT_FALSE(checkOutlookRegistration(outlookProvider()));
}

// The redirect URI's port: the one it names, or the listener's written into it.
TEST(RedirectUri, PortNamedOrWrittenIn)
{
    struct Case {
        const char* uri;
        // 0 means no usable port, which covers both a URI without one and a number out of range
        // such as 99999, above the limit of 65535.
        int named;
        const char* withPort54321;
    };
    // A named port wins over the one passed in, so 1080 stays. For "[::1]" the colons inside the
    // brackets are not a port separator, and the port goes after the "]". Without a path it goes
    // at the very end.
    const Case cases[] = {
        {"http://localhost/callback", 0, "http://localhost:54321/callback"},
        {"http://localhost:1080/callback", 1080, "http://localhost:1080/callback"},
        {"http://127.0.0.1/callback", 0, "http://127.0.0.1:54321/callback"},
        {"http://[::1]/callback", 0, "http://[::1]:54321/callback"},
        {"http://[::1]:8080/callback", 8080, "http://[::1]:8080/callback"},
        {"http://localhost", 0, "http://localhost:54321"},
        {"http://localhost:99999/callback", 0, "http://localhost:99999/callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(redirectPort(c.uri), c.named);
        // A port that cannot be one is left as configured, never doubled.
        EXPECT_EQ(redirectWithPort(c.uri, 54321), c.withPort54321);
    }
}
