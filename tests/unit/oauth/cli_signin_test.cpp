// The terminal's browser sign-in: prints the address, waits for the redirect,
// returns what the import needs; Ctrl-C gives up.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/account.h"
#include "core/oauth/listener.h"
#include "unit/oauth/listener_support.h"
#include "unit/oauth/mock_provider.h"

using namespace yantu;
using yantu::test::MockProvider;

namespace {

// Each id goes both to the mock provider's constructor and, through seamFor, into the sign-in
// settings, so the two sides agree on the client.
constexpr const char* gmailId = "123-abc.apps.googleusercontent.com";
constexpr const char* outlookId = "0e9a1c3d-0000-4000-8000-123456789abc";

// Points Gmail and Outlook at the same mock server, so a test picks the provider through
// opts.account alone. Outlook gets no client secret and no user info endpoint here. openBrowser is
// left for each test to set before it calls browserSignIn.
cli::BrowserSignInSeam seamFor(const MockProvider& m)
{
    cli::BrowserSignInSeam seam;
    seam.gmail.authorizationEndpoint = m.url("/auth");
    seam.gmail.tokenEndpoint = m.url("/token");
    seam.gmail.userInfoEndpoint = m.url("/userinfo");
    seam.gmail.clientID = gmailId;
    seam.gmail.clientSecret = "s3cret";
    seam.gmail.redirectURI = "http://localhost/callback";
    seam.outlook.authorizationEndpoint = m.url("/auth");
    seam.outlook.tokenEndpoint = m.url("/token");
    seam.outlook.clientID = outlookId;
    seam.outlook.redirectURI = "http://localhost/callback";
    return seam;
}

// A browser that comes up once the listener is there, like a real one that
// takes its time to start.
std::function<Result<void>(const std::string&)> slowBrowser(std::thread& t)
{
    // Returns at once and leaves the visit to the thread, which spins until the listener is up.
    // The url is copied into the thread because the reference may be gone by the time it runs. The
    // thread object is the caller's, so it must outlive this function object and be joined.
    return [&t](const std::string& url) -> Result<void> {
        t = std::thread([url] {
            while (!oauth::listenerActive()) {
                std::this_thread::yield();
            }
            yantu::test::visitConsentPage(url);
        });
        return {};
    };
}

class CliSignIn : public ::testing::Test {
protected:
    // The listener is reached through free functions without a handle, so it is shared by the
    // whole process. Stopping it here keeps a test that ends early from leaving it running for the
    // next one.
    void TearDown() override { oauth::stopCallbackListener(); }
};

} // namespace

TEST_F(CliSignIn, GmailReturnsServerPortUserAndToken)
{
    MockProvider mock(gmailId, "s3cret");
    mock.setEmail("ana@example.com");
    std::ostringstream out;
    std::ostringstream err;
    cli::CliIo io(out, err);
    cli::CliOptions opts;
    opts.account = "gmail";
    std::thread browser;
    auto seam = seamFor(mock);
    seam.openBrowser = slowBrowser(browser);
    auto r = cli::browserSignIn(opts, io, seam);
    // Joined before the first ASSERT, because a failing ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    browser.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->serverAddress, "imap.gmail.com");
    EXPECT_EQ(r->serverPort, "993");
    EXPECT_EQ(r->username, "ana@example.com");
    EXPECT_TRUE(r->accessToken.starts_with("ya29.token-"));
    // The address to open goes to the error stream, and standard output must stay empty.
    EXPECT_NE(err.str().find(mock.url("/auth?access_type=offline&client_id=")), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
}

TEST_F(CliSignIn, OutlookRefusalIsReturnedAndABrowserFailureOnlyNoted)
{
    MockProvider mock(outlookId);
    mock.setTokenAnswer(MockProvider::Answer{400, R"({"error":"invalid_grant"})"});
    std::ostringstream out;
    std::ostringstream err;
    cli::CliIo io(out, err);
    cli::CliOptions opts;
    opts.account = "outlook";
    std::thread browser;
    auto seam = seamFor(mock);
    auto visit = slowBrowser(browser);
    // The visit is started and a failure is reported all the same, so the sign-in has to keep
    // waiting for the redirect after openBrowser fails.
    seam.openBrowser = [&](const std::string& url) -> Result<void> {
        visit(url); // the user opens it by hand
        return fail("cannot run xdg-open: No such file or directory");
    };
    auto r = cli::browserSignIn(opts, io, seam);
    browser.join();
    ASSERT_FALSE(r);
    // The error is the token endpoint's refusal, given as its HTTP status rather than the
    // invalid_grant body, and not the browser's failure.
    EXPECT_EQ(r.error().message(), "400 Bad Request");
    EXPECT_NE(err.str().find("Could not open a browser (cannot run xdg-open: No such file or directory)"),
              std::string::npos)
        << err.str();
}

TEST_F(CliSignIn, CtrlCGivesUpAndFreesThePort)
{
    MockProvider mock(gmailId, "s3cret");
    std::ostringstream out;
    std::ostringstream err;
    cli::CliIo io(out, err);
    io.cancel = std::make_shared<CancellationToken>();
    cli::CliOptions opts;
    opts.account = "gmail";
    auto seam = seamFor(mock);
    int port = 0;
    // No one visits the consent page here, so no redirect arrives and the cancellation has to end
    // the sign-in. The port is taken from the url first, for the check after the listener is gone.
    seam.openBrowser = [&](const std::string& url) -> Result<void> {
        port = yantu::test::listenerPortIn(url);
        io.cancel->fire();
        return {};
    };
    auto r = cli::browserSignIn(opts, io, seam);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sign-in cancelled");
    EXPECT_FALSE(oauth::listenerActive());
    // A port above 0 shows that openBrowser ran and the url named a port; without it the late
    // request below would prove nothing.
    ASSERT_GT(port, 0);
    EXPECT_FALSE(yantu::test::getCallback("127.0.0.1", "/callback?code=late", port));
}

TEST_F(CliSignIn, AnUnregisteredBuildFailsAtOnce)
{
    MockProvider mock(gmailId, "s3cret");
    std::ostringstream out;
    std::ostringstream err;
    cli::CliIo io(out, err);
    cli::CliOptions opts;
    opts.account = "gmail";
    auto seam = seamFor(mock);
    // An empty client id is what makes the build count as unregistered; the rest of the seam stays
    // valid.
    seam.gmail.clientID.clear();
    bool opened = false;
    seam.openBrowser = [&](const std::string&) -> Result<void> {
        opened = true;
        return {};
    };
    auto r = cli::browserSignIn(opts, io, seam);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Gmail sign-in is not available")) << r.error().message();
    // The refusal must come before any browser is opened.
    EXPECT_FALSE(opened);
}

// The CLI's own client: a switch beats its environment variable; the secret
// comes from the environment only, never from the command line.
TEST(CliOAuthClients, SwitchesThenEnvironment)
{
    std::ostringstream out;
    std::ostringstream err;
    cli::CliIo io(out, err);
    std::map<std::string, std::string> env{{"YANTU_GMAIL_CLIENT_ID", "env-id"},
                                           {"YANTU_GMAIL_CLIENT_SECRET", "env-secret"},
                                           {"YANTU_OUTLOOK_CLIENT_ID", "env-guid"}};
    // The map is captured by reference, so clearing it later changes what the next lookup sees. An
    // absent name gives nullopt, not an empty string.
    io.getEnv = [&env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    cli::CliOptions opts;
    auto c = cli::configuredClients(opts, io);
    EXPECT_EQ(c.gmailClientID, "env-id");
    EXPECT_EQ(c.gmailClientSecret, "env-secret");
    EXPECT_EQ(c.outlookClientID, "env-guid");

    opts.gmailClientID = "switch-id";
    opts.outlookClientID = "switch-guid";
    c = cli::configuredClients(opts, io);
    EXPECT_EQ(c.gmailClientID, "switch-id");
    // Both ids now come from the switches, while the secret still comes from the environment.
    EXPECT_EQ(c.gmailClientSecret, "env-secret");
    EXPECT_EQ(c.outlookClientID, "switch-guid");

    env.clear();
    // Fresh options are needed because opts still holds the two switch ids, which would hide the
    // emptied environment.
    c = cli::configuredClients(cli::CliOptions{}, io);
    EXPECT_TRUE(c.gmailClientID.empty() && c.gmailClientSecret.empty() && c.outlookClientID.empty());
}

TEST(CliOAuthClients, SwitchesAreParsedAndTheSecretIsNoSwitch)
{
    std::ostringstream out;
    std::ostringstream err;
    cli::CliIo io(out, err);
    EXPECT_NE(cli::usageText().find("-gmail-client-id"), std::string::npos);
    EXPECT_NE(cli::usageText().find("-outlook-client-id"), std::string::npos);
    // Passing the secret as a switch must end the run with exit status 2, even with a value and an
    // archive name after it.
    EXPECT_EQ(cli::runCli({"-gmail-client-secret", "x", "a.tar.gz"}, io), 2);
}
