#include "app/authmode.h"

#include <QPushButton>
#include <QWidget>

#include "app/errordialog.h"
#include "core/settings.h"

namespace yantu::app {

namespace {

// The success callback handed to a sign-in driver. The driver posted its entry
// updates before calling it; posting the mode change after them keeps the
// entries and the mode switching together, as seen from the event thread.
std::function<void()> signedIn(AuthMode mode, QPushButton* buttonPlain, QPushButton* buttonGmail,
                               QPushButton* buttonOutlook, QWidget* w)
{
    return [=] {
        QMetaObject::invokeMethod(
            w,
            [=] {
                importSettings().authMode = mode;
                refreshAuthModeButtons(buttonPlain, buttonGmail, buttonOutlook);
            },
            Qt::QueuedConnection);
    };
}

} // namespace

void refreshAuthModeButtons(QPushButton* buttonPlain, QPushButton* buttonGmail, QPushButton* buttonOutlook)
{
    // The account in use is the one pressed in; every button stays clickable
    // (a second Gmail sign-in may be for another account).
    const AuthMode mode = importSettings().authMode;
    buttonPlain->setChecked(mode == AuthModePlain);
    buttonGmail->setChecked(mode == AuthModeGmail);
    buttonOutlook->setChecked(mode == AuthModeOutlook);
}

std::function<void()> plainButtonCallback(QPushButton* buttonPlain, QPushButton* buttonGmail,
                                          QPushButton* buttonOutlook)
{
    return [=] {
        importSettings().authMode = AuthModePlain;
        refreshAuthModeButtons(buttonPlain, buttonGmail, buttonOutlook);
    };
}

std::function<void()> gmailButtonCallback(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                          QLineEdit* inputUsername, QLineEdit* inputPassword,
                                          QPushButton* buttonPlain, QPushButton* buttonGmail,
                                          QPushButton* buttonOutlook, QWidget* w, GmailDriver driver)
{
    return [=] {
        auto errcb = errorModalCallback(w, {});
        auto successcb = signedIn(AuthModeGmail, buttonPlain, buttonGmail, buttonOutlook, w);
        driver(a, inputServerAddress, inputServerPort, inputUsername, inputPassword, successcb, errcb);
    };
}

std::function<void()> outlookButtonCallback(QApplication* a, QLineEdit* inputServerAddress,
                                            QLineEdit* inputServerPort, QLineEdit* inputPassword,
                                            QPushButton* buttonPlain, QPushButton* buttonGmail,
                                            QPushButton* buttonOutlook, QWidget* w, OutlookDriver driver)
{
    return [=] {
        auto errcb = errorModalCallback(w, {});
        auto successcb = signedIn(AuthModeOutlook, buttonPlain, buttonGmail, buttonOutlook, w);
        driver(a, inputServerAddress, inputServerPort, inputPassword, successcb, errcb);
    };
}

} // namespace yantu::app
