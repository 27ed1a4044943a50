// The window's sign-in drivers on the offscreen platform: the entries are written
// on the event thread before successcb runs, Outlook leaves the user name alone,
// and a browser that cannot be opened is reported with the address to open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <chrono>
#include <future>
#include <mutex>

#include "app/remembered.h"
#include "app/signin.h"
#include "core/settings.h"
#include "core/oauth/listener.h"
#include "unit/oauth/listener_support.h"
#include "unit/oauth/mock_provider.h"

using namespace yantu;
using yantu::test::MockProvider;

namespace {

constexpr const char* gmailId = "123-abc.apps.googleusercontent.com";
constexpr const char* outlookId = "0e9a1c3d-0000-4000-8000-123456789abc";
const std::string openYourself = "Cannot open the web browser. To sign in, open this address yourself: ";

class AppSignIn : public ::testing::Test {
protected:
    static QApplication* qapp() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

    void SetUp() override
    {
        server.setText("typed.example.org");
        port.setText("143");
        user.setText("typed-user");
        password.setText("typed-password");
    }
    void TearDown() override { oauth::stopCallbackListener(); }

    // Runs the event loop until f is ready: the drivers post to it.
    template <class T>
    T pump(std::future<T>& f)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return f.get();
    }

    // The driver's errcb, and its successcb, which reads the password entry on
    // the event thread at the moment it is called.
    struct Calls {
        std::mutex mu;
        std::vector<std::string> errors;
        std::vector<QString> passwordAtSuccess;
    };
    std::function<void()> successcb(Calls& calls)
    {
        return [this, &calls] {
            QString seen;
            QMetaObject::invokeMethod(
                qapp(), [&] { seen = password.text(); }, Qt::BlockingQueuedConnection);
            std::lock_guard lock(calls.mu);
            calls.passwordAtSuccess.push_back(seen);
        };
    }
    app::ErrorCallback errcb(Calls& calls)
    {
        return [&calls](const Error& e) {
            std::lock_guard lock(calls.mu);
            calls.errors.push_back(e.message());
        };
    }

    QLineEdit server, port, user, password;
};

// The offscreen platform opens no browser: the error carries the address, which
// the test then visits as the user would.
std::string addressFrom(const std::vector<std::string>& errors)
{
    if (errors.size() != 1 || !errors[0].starts_with(openYourself)) {
        return {};
    }
    return errors[0].substr(openYourself.size());
}

} // namespace

TEST_F(AppSignIn, GmailWritesTheFourEntriesBeforeSuccess)
{
    MockProvider mock(gmailId, "s3cret");
    mock.setEmail("ana@example.com");
    auto p = oauth::gmailProvider();
    p.authorizationEndpoint = mock.url("/auth");
    p.tokenEndpoint = mock.url("/token");
    p.userInfoEndpoint = mock.url("/userinfo");
    p.clientID = gmailId;
    p.clientSecret = "s3cret";
    p.redirectURI = "http://localhost/callback";
    Calls calls;
    app::gmailButtonActionWith(p, qapp(), &server, &port, &user, &password, successcb(calls), errcb(calls));
    const std::string url = addressFrom(calls.errors);
    ASSERT_FALSE(url.empty()) << (calls.errors.empty() ? "no error" : calls.errors[0]);
    EXPECT_TRUE(oauth::listenerActive());

    auto visit = std::async(std::launch::async, [url] { return yantu::test::visitConsentPage(url); });
    auto page = pump(visit);
    EXPECT_EQ(page.body, oauth::acknowledgment);
    EXPECT_EQ(server.text(), "imap.gmail.com");
    EXPECT_EQ(port.text(), "993");
    EXPECT_EQ(user.text(), "ana@example.com");
    EXPECT_TRUE(password.text().startsWith("ya29.token-")) << password.text().toStdString();
    ASSERT_EQ(calls.passwordAtSuccess.size(), 1u);
    EXPECT_EQ(calls.passwordAtSuccess[0], password.text());
    EXPECT_EQ(calls.errors.size(), 1u);
}

TEST_F(AppSignIn, OutlookLeavesTheUserNameAlone)
{
    MockProvider mock(outlookId);
    auto p = oauth::outlookProvider();
    p.authorizationEndpoint = mock.url("/auth");
    p.tokenEndpoint = mock.url("/token");
    p.clientID = outlookId;
    p.redirectURI = "http://localhost/callback";
    Calls calls;
    app::outlookButtonActionWith(p, qapp(), &server, &port, &password, successcb(calls), errcb(calls));
    const std::string url = addressFrom(calls.errors);
    ASSERT_FALSE(url.empty());
    auto visit = std::async(std::launch::async, [url] { return yantu::test::visitConsentPage(url); });
    pump(visit);
    EXPECT_EQ(server.text(), "outlook.office365.com");
    EXPECT_EQ(port.text(), "993");
    EXPECT_EQ(user.text(), "typed-user");
    EXPECT_TRUE(password.text().startsWith("ya29.token-"));
    EXPECT_EQ(calls.passwordAtSuccess.size(), 1u);
}

TEST_F(AppSignIn, AFailedSignInChangesNoEntry)
{
    MockProvider mock(outlookId);
    mock.setTokenAnswer(MockProvider::Answer{400, R"({"error":"invalid_grant"})"});
    auto p = oauth::outlookProvider();
    p.authorizationEndpoint = mock.url("/auth");
    p.tokenEndpoint = mock.url("/token");
    p.clientID = outlookId;
    p.redirectURI = "http://localhost/callback";
    Calls calls;
    app::outlookButtonActionWith(p, qapp(), &server, &port, &password, successcb(calls), errcb(calls));
    const std::string url = addressFrom(calls.errors);
    ASSERT_FALSE(url.empty());
    auto visit = std::async(std::launch::async, [url] { return yantu::test::visitConsentPage(url); });
    pump(visit);
    EXPECT_EQ(server.text(), "typed.example.org");
    EXPECT_EQ(port.text(), "143");
    EXPECT_EQ(password.text(), "typed-password");
    EXPECT_TRUE(calls.passwordAtSuccess.empty());
    ASSERT_EQ(calls.errors.size(), 2u);
    EXPECT_EQ(calls.errors[1], "400 Bad Request");
}

// This test build carries no registration and none is configured: the real
// drivers open no browser and say in French what works without one (for Gmail
// a plain login with an app password, its server and port filled in).
TEST_F(AppSignIn, ABuildWithoutRegistrationSaysWhatWorks)
{
    if (oauth::checkGmailRegistration(oauth::gmailProvider()) ||
        oauth::checkOutlookRegistration(oauth::outlookProvider())) {
        GTEST_SKIP() << "built with a registration";
    }
    Calls calls;
    app::gmailButtonAction(qapp(), &server, &port, &user, &password, successcb(calls), errcb(calls));
    app::outlookButtonAction(qapp(), &server, &port, &password, successcb(calls), errcb(calls));
    EXPECT_TRUE(calls.passwordAtSuccess.empty());
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_FALSE(oauth::listenerActive());
    EXPECT_EQ(server.text(), "imap.gmail.com");
    EXPECT_EQ(port.text(), "993");
    EXPECT_EQ(yantu::importSettings().authMode.load(), yantu::AuthModePlain);
    QStringList shown;
    for (auto* label : server.findChildren<QLabel*>("signInUnavailable")) shown << label->text();
    ASSERT_EQ(shown.size(), 2) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.filter("mot de passe").size() == 2) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.filter("Gmail").size() >= 1);
    EXPECT_TRUE(shown.filter("Outlook").size() >= 1);
}

// One QApplication for the whole process, destroyed before the process ends.
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    // Never the user's own settings.
    QTemporaryDir settingsDir;
    yantu::app::useSettingsFile(settingsDir.filePath("yantu-import.ini"));
    return RUN_ALL_TESTS();
}
