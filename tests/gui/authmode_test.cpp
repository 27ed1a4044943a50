// The account buttons and the mode they select.
#include <QLineEdit>

#include <thread>

#include "app/authmode.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

// What a sign-in driver was handed, so the test can finish the sign-in later.
struct SignIn {
    QApplication* app = nullptr;
    // In the order the driver got them: server, port, user, password for Gmail; server, port,
    // password for Outlook, which is handed no user entry.
    std::vector<QLineEdit*> entries;
    std::function<void()> success;
    ErrorCallback error;
};

// Puts recorders in place of both sign-in drivers. A click only appends a SignIn to m_gmail or
// m_outlook; the test then calls the stored success or error itself, and so chooses when, and on
// which thread, the sign-in ends.
class AuthModeTest : public GuiTest {
protected:
    MainWindow& buildWithDrivers()
    {
        AppHooks hooks;
        hooks.launchImport = ScriptedRuns().launcher();
        hooks.gmail = [this](QApplication* a, QLineEdit* server, QLineEdit* port, QLineEdit* user, QLineEdit* password,
                             std::function<void()> ok, ErrorCallback err) {
            m_gmail.push_back({a, {server, port, user, password}, ok, err});
        };
        hooks.outlook = [this](QApplication* a, QLineEdit* server, QLineEdit* port, QLineEdit* password,
                               std::function<void()> ok, ErrorCallback err) {
            m_outlook.push_back({a, {server, port, password}, ok, err});
        };
        return build(hooks);
    }

    // As the real drivers do: entries posted to the event thread, then success,
    // all from the listener's thread.
    static void succeedFromListener(const SignIn& s, std::vector<QString> values)
    {
        // s is held by reference, which works because the join below keeps the caller waiting
        // until the thread is done with it.
        std::thread listener([s, values] {
            for (size_t i = 0; i < values.size(); ++i) {
                QLineEdit* e = s.entries[i];
                QString v = values[i];
                // A widget may be touched only on its own thread, so the text is queued to it. The
                // lambda runs after this loop step has ended, hence the copies of e and v.
                QMetaObject::invokeMethod(e, [e, v] { e->setText(v); }, Qt::QueuedConnection);
            }
            // Called directly on the listener's thread, after the texts were queued: the callback
            // itself has to cope with not being on the event thread.
            s.success();
        });
        // Joining does not run the event loop. The queued texts land only when the test next
        // processes events, in waitUntil or drainEvents.
        listener.join();
    }

    // The button of the mode in force is pressed in; all three stay clickable.
    static std::array<bool, 3> pressed(const MainWindow& m)
    {
        EXPECT_TRUE(m.buttonPlain->isEnabled() && m.buttonGmail->isEnabled() && m.buttonOutlook->isEnabled());
        return {m.buttonPlain->isChecked(), m.buttonGmail->isChecked(), m.buttonOutlook->isChecked()};
    }

    // One entry per click, in click order, so index 0 is the first sign-in started.
    std::vector<SignIn> m_gmail;
    std::vector<SignIn> m_outlook;
};

// The last two rows return to modes shown before, so a button that stayed pressed from an earlier
// step would be caught.
TEST_F(AuthModeTest, ButtonOfTheModeInForceIsThePressedOne)
{
    auto& m = buildWithDrivers();
    struct Case {
        AuthMode mode;
        std::array<bool, 3> pressed;
    } cases[] = {
        {AuthModePlain, {true, false, false}},
        {AuthModeGmail, {false, true, false}},
        {AuthModeOutlook, {false, false, true}},
        {AuthModeGmail, {false, true, false}},
        {AuthModePlain, {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        importSettings().authMode = c.mode;
        // The call is given only the buttons; the mode comes from the shared settings, which is
        // why it is stored first.
        refreshAuthModeButtons(m.buttonPlain, m.buttonGmail, m.buttonOutlook);
        EXPECT_EQ(pressed(m), c.pressed);
    }
}

TEST_F(AuthModeTest, GmailSuccessFillsTheEntriesThenSwitchesTheMode)
{
    auto& m = buildWithDrivers();
    m.buttonGmail->click();
    ASSERT_EQ(m_gmail.size(), 1u);
    // A reference into the vector: another click on Gmail could move the elements and leave it
    // dangling.
    const SignIn& s = m_gmail[0];
    EXPECT_EQ(s.app, qApp);
    EXPECT_EQ(s.entries,
              (std::vector<QLineEdit*>{m.inputServerAddress, m.inputServerPort, m.inputUsername, m.inputPassword}));
    // Nothing changes when a sign-in merely starts.
    EXPECT_EQ(importSettings().authMode, AuthModePlain);
    EXPECT_EQ(pressed(m), (std::array<bool, 3>{true, false, false}));

    succeedFromListener(s, {"imap.gmail.com", "993", "someone@gmail.com", "ya29.token"});
    // The callbacks came from another thread, so their effect is waited for rather than expected
    // at once.
    ASSERT_TRUE(waitUntil([&] { return importSettings().authMode == AuthModeGmail; }));
    // The wait ends as soon as the setting changes; widget updates still in the queue must land
    // before the widgets are read.
    drainEvents();
    EXPECT_EQ(pressed(m), (std::array<bool, 3>{false, true, false}));
    EXPECT_EQ(m.inputServerAddress->text(), "imap.gmail.com");
    EXPECT_EQ(m.inputServerPort->text(), "993");
    EXPECT_EQ(m.inputUsername->text(), "someone@gmail.com");
    EXPECT_EQ(m.inputPassword->text(), "ya29.token");
    EXPECT_TRUE(openErrorDialogs(m.window).empty());
}

// Outlook's driver never receives the user name entry, so what was typed there has to survive the
// sign-in.
TEST_F(AuthModeTest, OutlookSuccessLeavesTheUserNameAndPlainClickKeepsTheToken)
{
    auto& m = buildWithDrivers();
    m.inputUsername->setText("typed by the user");
    m.buttonOutlook->click();
    ASSERT_EQ(m_outlook.size(), 1u);
    EXPECT_EQ(m_outlook[0].entries, (std::vector<QLineEdit*>{m.inputServerAddress, m.inputServerPort, m.inputPassword}));
    succeedFromListener(m_outlook[0], {"outlook.office365.com", "993", "eyJ0eXAi"});
    ASSERT_TRUE(waitUntil([&] { return importSettings().authMode == AuthModeOutlook; }));
    drainEvents();
    EXPECT_EQ(pressed(m), (std::array<bool, 3>{false, false, true}));
    EXPECT_EQ(m.inputUsername->text(), "typed by the user");

    // Going back to plain changes the mode alone: the server and the token the sign-in filled in
    // stay in their entries.
    m.buttonPlain->click();
    EXPECT_EQ(importSettings().authMode, AuthModePlain);
    EXPECT_EQ(pressed(m), (std::array<bool, 3>{true, false, false}));
    EXPECT_EQ(m.inputPassword->text(), "eyJ0eXAi");
    EXPECT_EQ(m.inputServerAddress->text(), "outlook.office365.com");
}

TEST_F(AuthModeTest, FailedSignInShowsAPlainDialogAndChangesNothing)
{
    struct Case {
        const char* name;
        // Which thread reports the failure: the test's own, or a second one as when a listener
        // fails.
        bool fromListener;
    } cases[] = {{"Gmail, browser would not open", false}, {"Outlook, token exchange refused", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass expects exactly one recorded Outlook click, so the records of the pass before
        // are dropped.
        m_gmail.clear();
        m_outlook.clear();
        auto& m = buildWithDrivers();
        // Gmail is neither the default mode nor the one clicked below, so both a reset to plain
        // and a switch to Outlook would show.
        importSettings().authMode = AuthModeGmail;
        refreshAuthModeButtons(m.buttonPlain, m.buttonGmail, m.buttonOutlook);
        m.inputServerAddress->setText("kept");
        m.buttonOutlook->click();
        ASSERT_EQ(m_outlook.size(), 1u);
        const yantu::Error err(std::string("sign-in failed: ") + c.name);
        if (c.fromListener) {
            auto cb = m_outlook[0].error;
            std::thread listener([cb, err] {
                cb(err);
                cb(err); // a driver may report more than one failure per click
            });
            listener.join();
        } else {
            // Reported twice here too, so both cases end with the same two dialogs.
            m_outlook[0].error(err);
            m_outlook[0].error(err);
        }
        // Each report opens its own dialog: two calls with the same error are not merged into one.
        ASSERT_TRUE(waitUntil([&] { return openErrorDialogs(m.window).size() == 2; }));
        for (auto* d : openErrorDialogs(m.window)) {
            EXPECT_EQ(d->findChild<QLabel*>("errorMessage")->text().toStdString(), err.message());
            EXPECT_EQ(buttonTexts(d), std::vector<QString>{"Fermer"});
        }
        EXPECT_EQ(importSettings().authMode, AuthModeGmail);
        EXPECT_EQ(pressed(m), (std::array<bool, 3>{false, true, false}));
        EXPECT_EQ(m.inputServerAddress->text(), "kept");
    }
}

// A plain click does not cancel a sign-in under way: its callbacks stay usable, and the sign-in
// that succeeds later decides the mode.
TEST_F(AuthModeTest, GmailSuccessAfterAPlainClickEndsInGmail)
{
    auto& m = buildWithDrivers();
    importSettings().authMode = AuthModeOutlook;
    refreshAuthModeButtons(m.buttonPlain, m.buttonGmail, m.buttonOutlook);

    m.buttonGmail->click(); // the consent page is now open in the browser
    m.buttonPlain->click();
    EXPECT_EQ(importSettings().authMode, AuthModePlain);
    EXPECT_EQ(pressed(m), (std::array<bool, 3>{true, false, false}));

    succeedFromListener(m_gmail.at(0), {"imap.gmail.com", "993", "me@gmail.com", "tok"});
    ASSERT_TRUE(waitUntil([&] { return importSettings().authMode == AuthModeGmail; }));
    drainEvents();
    EXPECT_EQ(pressed(m), (std::array<bool, 3>{false, true, false}));
}

TEST_F(AuthModeTest, EveryClickHandsTheDriverNewCallbacks)
{
    auto& m = buildWithDrivers();
    m.buttonGmail->click();
    m.buttonGmail->click();
    // The second click came before the first sign-in ended, and still started one of its own.
    ASSERT_EQ(m_gmail.size(), 2u);
    // The first sign-in fails, the second succeeds: each reports on its own.
    m_gmail[0].error(yantu::Error("first failed"));
    succeedFromListener(m_gmail[1], {"imap.gmail.com", "993", "me@gmail.com", "tok"});
    ASSERT_TRUE(waitUntil([&] { return importSettings().authMode == AuthModeGmail; }));
    // Only the first sign-in's failure has a dialog; the second's success neither adds one nor
    // closes it.
    EXPECT_EQ(openErrorDialogs(m.window).size(), 1u);
}

} // namespace
} // namespace yantu::app::test
