// A run whose sign-in expired: its last report opens the French dialog, whose
// button signs in again with the same account and starts the import again.
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "core/oauth/token.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

class ExpiredTest : public GuiTest {
protected:
    void TearDown() override
    {
        importSettings().tokens.set(nullptr);
        GuiTest::TearDown();
    }

    // A window whose Gmail sign-in is scripted: it succeeds with token-N
    // (N counting the sign-ins) or fails, as m_signInFails says.
    MainWindow& buildWithSignIn()
    {
        AppHooks hooks;
        hooks.launchImport = m_runs.launcher();
        hooks.gmail = [this](QApplication*, QLineEdit*, QLineEdit*, QLineEdit*, QLineEdit* password,
                             std::function<void()> successcb, ErrorCallback errcb) {
            ++m_signIns;
            if (m_signInFails) {
                errcb(Error("403 Forbidden"));
                return;
            }
            const std::string token = "token-" + std::to_string(m_signIns + 1);
            importSettings().tokens.set(
                std::make_shared<oauth::TokenSource>(oauth::TokenGrant{token, "rt", std::chrono::seconds(3599)}, nullptr));
            password->setText(QString::fromStdString(token));
            successcb();
        };
        return build(hooks);
    }

    // Starts a Gmail run and ends it with the expired sign-in; returns the dialog.
    QMessageBox* endWithExpiredSignIn(MainWindow& m)
    {
        fillForm(m);
        importSettings().authMode = AuthModeGmail;
        m.inputServerAddress->setText("imap.gmail.com");
        m.inputPassword->setText("token-1");
        m.buttonImport->click();
        EXPECT_EQ(m_runs.runs->size(), 1u);
        Report last{ReportKind::Failed, "Import stopped: the sign-in expired (the provider refused to renew it: "
                                        "invalid_grant): 12 imported, 0 refused, 18 not tried. Sign in again and run "
                                        "the import again: it continues where it stopped"};
        last.stop = StopReason::SignInExpired;
        (*m_runs.runs)[0].cb(last);
        QMessageBox* box = nullptr;
        waitUntil([&] { return (box = m.window->findChild<QMessageBox*>("signInExpiredDialog")) != nullptr; });
        return box;
    }

    int m_signIns = 0;
    bool m_signInFails = false;
};

} // namespace

TEST_F(ExpiredTest, DialogSignsInAgainAndResumes)
{
    auto& m = buildWithSignIn();
    QMessageBox* box = endWithExpiredSignIn(m);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(topDialog(m.window), nullptr) << "the expired sign-in is not shown as a plain error";
    EXPECT_TRUE(box->text().contains(QString::fromUtf8("a expiré"))) << box->text().toStdString();
    EXPECT_TRUE(box->informativeText().contains(QString::fromUtf8("là où elle s'est arrêtée")));
    EXPECT_TRUE(box->detailedText().contains("12 imported"));
    auto* resume = box->findChild<QPushButton*>("signInAgainAndResume");
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(resume->text(), QString::fromUtf8("Se reconnecter et reprendre"));
    EXPECT_TRUE(m.buttonImport->isEnabled());

    resume->click();
    ASSERT_TRUE(waitUntil([&] { return m_runs.runs->size() == 2; }));
    EXPECT_EQ(m_signIns, 1);
    EXPECT_EQ(importSettings().authMode, AuthModeGmail);
    // The second run has the new sign-in's token, and its token source with it.
    EXPECT_EQ(importSettings().password.get(), "token-2");
    EXPECT_TRUE(importSettings().tokens.forPassword(importSettings().password.get()));
}

// A sign-in that fails starts nothing, and a password typed later does not
// start the import on its own either.
TEST_F(ExpiredTest, FailedSignInStartsNothing)
{
    auto& m = buildWithSignIn();
    m_signInFails = true;
    QMessageBox* box = endWithExpiredSignIn(m);
    ASSERT_NE(box, nullptr);
    box->findChild<QPushButton*>("signInAgainAndResume")->click();
    ASSERT_TRUE(waitUntil([&] { return topDialog(m.window) != nullptr; })) << "the sign-in's error is shown";
    EXPECT_EQ(m_signIns, 1);
    m.inputPassword->setText("typed by hand");
    drainEvents();
    EXPECT_EQ(m_runs.runs->size(), 1u);
}

} // namespace yantu::app::test
