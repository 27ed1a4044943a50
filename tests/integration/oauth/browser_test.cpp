// Sign-in with a real browser: headless Chromium opens the mock provider's
// consent page, which redirects it to the loopback listener; the flow completes
// and its access token then imports an archive into the private Dovecot through
// the oauth2 passdb (OAUTHBEARER for Gmail, XOAUTH2 for Outlook).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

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

// The tests are skipped when nothing exists at this path.
const char* const chromium = "/usr/bin/chromium";

// A .tar.gz holding one mbox file, Inbox, of two messages.
void writeArchive(const fs::path& file)
{
    // Each message starts at a "From " line that follows a blank line or the start of the file,
    // which is how the import must arrive at two.
    const std::string mbox = "From a@example.org Thu Mar  5 09:07:33 2015\nSubject: one\n\nHello.\n\n"
                             "From a@example.org Thu Mar  5 09:08:33 2015\nSubject: two\n\nHello.\n\n";
    yantu::testing::writeTarGz(file, {{"Inbox", mbox}});
}

// Chromium does not read SSL_CERT_FILE; it is told to accept the mock's key,
// and that key only.
std::string spkiHash(const fs::path& certFile)
{
    // Computes the base64 of the SHA-256 of the certificate's public key in DER form, which is
    // what Chromium's SPKI list option takes. A file that cannot be opened or parsed gives an
    // empty string.
    FILE* f = std::fopen(certFile.c_str(), "r");
    if (!f) {
        return {};
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) {
        return {};
    }
    // A null pointer makes i2d_X509_PUBKEY allocate the buffer itself, which is why it is released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    // The key returned by X509_get_X509_PUBKEY still belongs to cert, so cert may be freed only
    // after this call and the key is not freed on its own.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    X509_free(cert);
    // The 32 bytes of the digest become 44 base64 characters and a closing null, which fit in 64.
    // EVP_EncodeBlock returns the 44, without the null.
    unsigned char b64[64] = {};
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Loads url in a fresh headless Chromium and returns the DOM it ends on.
Result<std::string> browse(const std::string& url)
{
    // The name depends on the process alone, so two calls must not overlap. Clearing it before and
    // after gives each case a profile without cookies or cache from the one before.
    fs::path profile = fs::temp_directory_path() / ("yantu-chromium-" + std::to_string(::getpid()));
    fs::remove_all(profile);
    fs::create_directories(profile);
    // The timeout program ends a Chromium that hangs after 90 seconds, which also bounds the wait
    // for the future that holds this call's result.
    auto dom = test::runProgram({"timeout", "90", chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-quic", "--no-first-run", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
                                 "--ignore-certificate-errors-spki-list=" +
                                     spkiHash(test::testCaDir() / "server.pem"),
                                 "--dump-dom", url});
    fs::remove_all(profile);
    return dom;
}

// Collects what one sign-in reports. The handlers write success and errors under mu and wake
// wait(). They keep a pointer to this object, so it must stay alive and in place while the sign-in
// can still call them.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<oauth::SignInResult> success;
    std::vector<std::string> errors;
    // Kept as a member because a future from std::async waits in its destructor: dropped inside
    // the handler, it would hold the handler until the browser had ended.
    std::future<Result<std::string>> browser;

    oauth::SignInHandlers handlers()
    {
        return oauth::SignInHandlers{
            [this](const std::string& url) -> Result<void> {
                // The browser runs on its own thread so that the handler returns at once, and url
                // is copied because the reference may not outlive the call.
                browser = std::async(std::launch::async, [url] { return browse(url); });
                // Reports success before Chromium has started. If it fails to run, that shows
                // later, in wait() or in the result of browser.
                return {};
            },
            [this](const oauth::SignInResult& r) {
                std::lock_guard lock(mu);
                success = r;
                cv.notify_all();
            },
            [this](const Error& e) {
                std::lock_guard lock(mu);
                errors.push_back(e.message());
                cv.notify_all();
            },
        };
    }

    bool wait()
    {
        std::unique_lock lock(mu);
        // The condition is tested before sleeping, so a result that came before the call is not
        // missed. Returns false when neither a success nor an error arrives within 90 seconds.
        return cv.wait_for(lock, std::chrono::seconds(90), [&] { return success || !errors.empty(); });
    }
};

class OAuthBrowser : public test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be checked here
        // before going on.
        if (IsSkipped()) {
            return;
        }
        if (!fs::exists(chromium)) {
            GTEST_SKIP() << chromium << " is not installed";
        }
        m_dir = fs::temp_directory_path() / ("yantu-oauth-" + prefix());
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // Done first and in every case, since a failed ASSERT can leave the test while the
        // listener is still running.
        oauth::stopCallbackListener();
        // The path is still empty when SetUp skipped before setting it, and TearDown runs even
        // then.
        if (!m_dir.empty()) {
            fs::remove_all(m_dir);
        }
        DovecotTest::TearDown();
    }
    fs::path m_dir;
};

} // namespace

TEST_F(OAuthBrowser, SignInThenImport_Dovecot)
{
    struct Case {
        const char* name;
        AuthMode mode;
    };
    // The mode picks the provider for the sign-in and, further down, the way the import logs in
    // with the token.
    const Case cases[] = {{"Gmail, OAUTHBEARER", AuthModeGmail}, {"Outlook, XOAUTH2", AuthModeOutlook}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool gmail = c.mode == AuthModeGmail;
        // The id and secret must equal those put in the provider below; the Outlook case has no
        // secret.
        MockProvider mock(gmail ? "123-abc.apps.googleusercontent.com" : "0e9a1c3d-0000-4000-8000-123456789abc",
                          gmail ? "s3cret" : "");
        // Gmail's user name comes from the mock's user information, so it has to be the Dovecot
        // user for the login to work.
        mock.setEmail(dovecot().user);
        std::vector<std::string> grantErrors;
        // Passes each issued token on to Dovecot, which would otherwise not know it when the
        // import logs in. Failures are gathered and checked in the test body once the sign-in is
        // over.
        mock.onTokenIssued([&](const std::string& token, const std::string& email) {
            if (auto granted = dovecot().grantToken(token, email); !granted) {
                grantErrors.push_back(granted.error().message());
            }
        });

        // Declared after mock and so destroyed before it: if an ASSERT leaves early, the wait for
        // the browser ends while the mock still exists.
        Outcome out;
        if (gmail) {
            auto p = oauth::gmailProvider();
            p.authorizationEndpoint = mock.url("/auth");
            p.tokenEndpoint = mock.url("/token");
            p.userInfoEndpoint = mock.url("/userinfo");
            p.clientID = "123-abc.apps.googleusercontent.com";
            p.clientSecret = "s3cret";
            p.redirectURI = "http://localhost/callback";
            // The sign-in result carries this address and port, and the import below connects to
            // them, so they must be Dovecot's and not the provider's own.
            p.imapServer = dovecot().host;
            p.imapPort = dovecot().port;
            oauth::startGmailSignIn(out.handlers(), p);
        } else {
            auto p = oauth::outlookProvider();
            p.authorizationEndpoint = mock.url("/auth");
            p.tokenEndpoint = mock.url("/token");
            p.clientID = "0e9a1c3d-0000-4000-8000-123456789abc";
            p.redirectURI = "http://localhost/callback";
            p.imapServer = dovecot().host;
            p.imapPort = dovecot().port;
            oauth::startOutlookSignIn(out.handlers(), p);
        }
        ASSERT_TRUE(out.wait()) << "the browser never came back";
        ASSERT_TRUE(out.errors.empty()) << out.errors[0];
        ASSERT_TRUE(grantErrors.empty()) << grantErrors[0];
        // Waits for Chromium to exit, which can be later than the sign-in's success, and can be
        // called only once on this future.
        auto dom = out.browser.get();
        ASSERT_TRUE(dom) << dom.error().message();
        EXPECT_NE(dom->find(oauth::acknowledgment), std::string::npos) << *dom;

        // Success is set here: wait() returned true and errors is empty.
        const auto& signedIn = *out.success;
        EXPECT_EQ(signedIn.username, gmail ? dovecot().user : "");
        ImportSettings settings;
        const auto archive = m_dir / (std::string(gmail ? "gmail" : "outlook") + ".tar.gz");
        writeArchive(archive);
        settings.path.set(archive.string());
        settings.serverAddress.set(signedIn.serverAddress);
        settings.serverPort.set(signedIn.serverPort);
        // An Outlook account keeps the user name typed in the window.
        settings.username.set(gmail ? signedIn.username : dovecot().user);
        settings.password.set(signedIn.accessToken);
        // Each case has its own folder, g or o, so the count of 2 below is not raised by the other
        // case.
        settings.imapVirtroot.set(prefix() + "/" + (gmail ? "g" : "o"));
        settings.authMode.store(c.mode);
        ImportOptions options;
        // Only the address is stored, so settings must live until the import has returned.
        options.settings = &settings;
        // Makes the pauses asked for through this hook take no time.
        options.imapEnv.sleep = [](std::chrono::milliseconds) {};
        std::vector<std::string> errors;
        bool finished = false;
        importMbox2Imap(std::make_shared<CancellationToken>(),
                        [&](const Report& r) {
                            if (r.isError()) {
                                errors.push_back(r.text);
                            }
                            // Once true it stays true, whatever reports follow the final one.
                            finished = finished || r.isFinal();
                        },
                        options);
        EXPECT_TRUE(finished);
        ASSERT_TRUE(errors.empty()) << errors[0];
        auto stored = dovecot().fetchMessages(dovecot().user, prefix() + "/" + (gmail ? "g" : "o") + "/Inbox");
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_EQ(stored->size(), 2u);
        // The next case needs the callback listener again, so this one must have let go of it
        // first.
        ASSERT_TRUE(test::waitListenerIdle());
    }
}
