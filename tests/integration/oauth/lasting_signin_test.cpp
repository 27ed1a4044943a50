// A sign-in that outlasts its access token: the mock provider's tokens live two
// seconds and the private Dovecot's token endpoint stops accepting them then;
// Dovecot's sessions are ended under the run (doveadm kick, as a provider ends
// them with BYE), so every reconnection needs a token that is still good.
#include <gtest/gtest.h>


#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/import/run.h"
#include "core/oauth/gmail.h"
#include "core/oauth/listener.h"
#include "core/oauth/outlook.h"
#include "support/dovecot.h"
#include "unit/import/test_archive.h"
#include "unit/oauth/listener_support.h"
#include "unit/oauth/mock_provider.h"

using namespace yantu;
using yantu::test::MockProvider;
namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 30;
constexpr auto kLifetime = std::chrono::seconds(2);
// Time each message takes in the run (beside the server's own): 30 of them
// span more than three token lifetimes.
constexpr auto kPerMessage = std::chrono::milliseconds(250);

// One mbox file, Inbox, of kMessages messages told apart by their subject.
void writeArchive(const fs::path& file)
{
    std::string mbox;
    for (int i = 0; i < kMessages; ++i)
        mbox += "From a@example.org Thu Mar  5 09:07:33 2015\nSubject: message " + std::to_string(i) +
                "\nMessage-ID: <m" + std::to_string(i) + "@example.org>\n\nBody " + std::to_string(i) + ".\n\n";
    yantu::testing::writeTarGz(file, {{"Inbox", mbox}});
}

const char* const gmailClient = "123-abc.apps.googleusercontent.com";
const char* const outlookClient = "0e9a1c3d-0000-4000-8000-123456789abc";

// One sign-in through the scripted browser, to completion.
Result<oauth::SignInResult> signIn(AuthMode mode, MockProvider& mock, const test::DovecotServer& server)
{
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<oauth::SignInResult>> outcome;
    std::future<test::BrowserVisit> browser;
    oauth::SignInHandlers h{
        [&](const std::string& url) -> Result<void> {
            browser = std::async(std::launch::async, [url] { return test::visitConsentPage(url); });
            return {};
        },
        [&](const oauth::SignInResult& r) {
            std::lock_guard lock(mu);
            outcome = r;
            cv.notify_all();
        },
        [&](const Error& e) {
            std::lock_guard lock(mu);
            if (!outcome) outcome = std::unexpected(e);
            cv.notify_all();
        },
    };
    if (mode == AuthModeGmail) {
        auto p = oauth::gmailProvider();
        p.authorizationEndpoint = mock.url("/auth");
        p.tokenEndpoint = mock.url("/token");
        p.userInfoEndpoint = mock.url("/userinfo");
        p.clientID = gmailClient;
        p.clientSecret = "s3cret";
        p.redirectURI = "http://localhost:1080/callback";
        p.imapServer = server.host;
        p.imapPort = server.port;
        oauth::startGmailSignIn(h, p);
    } else {
        auto p = oauth::outlookProvider();
        p.authorizationEndpoint = mock.url("/auth");
        p.tokenEndpoint = mock.url("/token");
        p.clientID = outlookClient;
        p.redirectURI = "http://localhost:1080/callback";
        p.imapServer = server.host;
        p.imapPort = server.port;
        oauth::startOutlookSignIn(h, p);
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.has_value(); }))
        return fail("the browser never came back");
    lock.unlock();
    if (browser.valid()) browser.wait();
    (void)test::waitListenerIdle();
    return *outcome;
}

struct RunOutcome {
    std::optional<Report> last;
    std::vector<std::string> errors;
    std::chrono::steady_clock::duration took{};
};

class LastingSignIn : public test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        if (IsSkipped()) return;
        m_dir = fs::temp_directory_path() / ("yantu-lasting-" + prefix());
        fs::create_directories(m_dir);
        m_archive = m_dir / "archive.tar.gz";
        writeArchive(m_archive);
    }
    void TearDown() override
    {
        oauth::stopCallbackListener();
        if (!m_dir.empty()) fs::remove_all(m_dir);
        DovecotTest::TearDown();
    }

    // Grants every token the mock issues to the Dovecot user, for the token's lifetime.
    void grantIssuedTokens(MockProvider& mock)
    {
        mock.setEmail(dovecot().user);
        mock.onTokenIssued([this, &mock](const std::string& token, const std::string& email) {
            auto granted = dovecot().grantToken(token, email, std::chrono::system_clock::now() + mock.tokenLifetime());
            if (!granted) ADD_FAILURE() << granted.error().message();
        });
    }

    // Ends every IMAP session of the user, as a provider does when a session's token runs out.
    void endSessions()
    {
        auto kicked = test::runProgram({"doveadm", "-c", dovecot().conf.string(), "kick", dovecot().user});
        if (!kicked) ADD_FAILURE() << kicked.error().message();
    }

    // Imports the archive into box; the sessions are ended after each message whose number is in kickAfter.
    RunOutcome run(AuthMode mode, const std::string& user, const std::string& token, AccessTokenSourcePtr tokens,
                   const std::string& box, std::set<int> kickAfter)
    {
        ImportSettings settings;
        settings.path.set(m_archive.string());
        settings.serverAddress.set(dovecot().host);
        settings.serverPort.set(dovecot().port);
        settings.username.set(user);
        settings.password.set(token);
        settings.imapVirtroot.set(box);
        settings.authMode.store(mode);
        settings.tokens.set(std::move(tokens));
        ImportOptions options;
        options.settings = &settings;
        options.imapEnv.sleep = [](std::chrono::milliseconds) {};
        // One at a time: the sessions end right after a known message.
        options.pipeline = 1;
        int done = 0;
        options.hooks.message = [&](std::size_t, bool) {
            std::this_thread::sleep_for(kPerMessage);
            if (kickAfter.contains(++done)) endSessions();
        };
        RunOutcome out;
        const auto started = std::chrono::steady_clock::now();
        importMbox2Imap(
            std::make_shared<CancellationToken>(),
            [&](const Report& r) {
                if (r.isError()) out.errors.push_back(r.text);
                if (r.isFinal()) out.last = r;
            },
            options);
        out.took = std::chrono::steady_clock::now() - started;
        return out;
    }

    // Every message of the archive is in the mailbox exactly once.
    void expectEachOnce(const std::string& box)
    {
        auto stored = dovecot().fetchMessages(dovecot().user, box + "/Inbox");
        ASSERT_TRUE(stored) << stored.error().message();
        std::multiset<std::string> subjects;
        for (const auto& m : *stored) {
            auto at = m.find("Subject: ");
            subjects.insert(at == std::string::npos ? "?" : m.substr(at + 9, m.find('\r', at) - at - 9));
        }
        EXPECT_EQ(stored->size(), static_cast<std::size_t>(kMessages));
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ(subjects.count("message " + std::to_string(i)), 1u) << "message " << i;
    }

    fs::path m_dir;
    fs::path m_archive;
};

struct Provider {
    const char* name;
    AuthMode mode;
    const char* client;
    const char* secret;
};
const Provider providers[] = {{"Gmail", AuthModeGmail, gmailClient, "s3cret"},
                              {"Outlook", AuthModeOutlook, outlookClient, ""}};

} // namespace

// One browser sign-in carries an import over three token lifetimes, its
// sessions ended three times under it; every message lands once.
TEST_F(LastingSignIn, ImportSpansThreeTokenLifetimes_Dovecot)
{
    for (const auto& p : providers) {
        SCOPED_TRACE(p.name);
        MockProvider mock(p.client, p.secret);
        mock.setTokenLifetime(kLifetime);
        grantIssuedTokens(mock);
        auto signedIn = signIn(p.mode, mock, dovecot());
        ASSERT_TRUE(signedIn) << signedIn.error().message();
        ASSERT_TRUE(signedIn->tokens);

        const std::string box = prefix() + "/" + p.name;
        auto out = run(p.mode, dovecot().user, signedIn->accessToken, signedIn->tokens, box, {8, 16, 24});
        ASSERT_TRUE(out.last);
        EXPECT_EQ(out.last->kind, ReportKind::Finished) << out.last->text;
        EXPECT_TRUE(out.errors.empty()) << out.errors.front();
        EXPECT_GT(out.took, 3 * kLifetime);
        EXPECT_EQ(out.last->imported, kMessages);
        expectEachOnce(box);
        EXPECT_EQ(mock.requests("/auth").size(), 1u) << "one browser sign-in";
        EXPECT_GE(mock.tokenRequests("refresh_token"), 3u);
    }
}

// A sign-in that cannot be renewed (the provider refuses the refresh token, or
// the token was given without one, as to the CLI) ends the run at the first
// reconnection after its token expired: the last report says so, with what was
// imported and what was not tried, and a run after a new sign-in completes the
// rest, each message once.
TEST_F(LastingSignIn, ExpiredSignInStopsAndASecondRunCompletes_Dovecot)
{
    struct Case {
        const char* name;
        Provider provider;
        bool refreshRefused; // else: the run gets the access token alone
    };
    const Case cases[] = {{"Gmail, refresh refused", providers[0], true},
                          {"Outlook, refresh refused", providers[1], true},
                          {"Outlook, a token without refresh token", providers[1], false}};
    const int kickAt = 12; // 3 s in: the first token has expired
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockProvider mock(c.provider.client, c.provider.secret);
        mock.setTokenLifetime(kLifetime);
        grantIssuedTokens(mock);
        auto first = signIn(c.provider.mode, mock, dovecot());
        ASSERT_TRUE(first) << first.error().message();
        mock.setRefuseRefresh(c.refreshRefused);

        const std::string box = prefix() + "/" + c.name;
        auto out = run(c.provider.mode, dovecot().user, first->accessToken,
                       c.refreshRefused ? first->tokens : nullptr, box, {kickAt});
        ASSERT_TRUE(out.last);
        const Report& last = *out.last;
        EXPECT_EQ(last.kind, ReportKind::Failed) << last.text;
        EXPECT_EQ(last.stop, StopReason::SignInExpired) << last.text;
        EXPECT_NE(last.text.find("the sign-in expired"), std::string::npos) << last.text;
        EXPECT_NE(last.text.find("Sign in again and run the import again: it continues where it stopped"),
                  std::string::npos)
            << last.text;
        // The messages before the end of the session are in; none after it was tried.
        EXPECT_EQ(last.imported, kickAt);
        EXPECT_EQ(last.refused, 0);
        EXPECT_EQ(last.notTried, kMessages - kickAt);
        EXPECT_NE(last.text.find(std::to_string(kickAt) + " imported"), std::string::npos) << last.text;
        EXPECT_NE(last.text.find(std::to_string(kMessages - kickAt) + " not tried"), std::string::npos) << last.text;
        // Ended at once: no waiting out retries for each message left.
        EXPECT_LT(out.took, std::chrono::seconds(20));

        mock.setRefuseRefresh(false);
        auto second = signIn(c.provider.mode, mock, dovecot());
        ASSERT_TRUE(second) << second.error().message();
        auto again = run(c.provider.mode, dovecot().user, second->accessToken, second->tokens, box, {});
        ASSERT_TRUE(again.last);
        EXPECT_EQ(again.last->kind, ReportKind::Finished) << again.last->text;
        EXPECT_EQ(again.last->imported, kMessages - kickAt);
        EXPECT_EQ(again.last->skipped, kickAt);
        expectEachOnce(box);
    }
}
