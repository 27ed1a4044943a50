#include "app/signin.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QPointer>
#include <QUrl>

#include "app/remembered.h"
#include "core/settings.h"

namespace yantu::app {

namespace {

oauth::SignInHandlers windowHandlers(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                     QLineEdit* inputUsername, QLineEdit* inputPassword,
                                     std::function<void()> successcb, ErrorCallback errcb)
{
    QObject* context = a ? static_cast<QObject*>(a) : QCoreApplication::instance();
    QPointer<QLineEdit> server(inputServerAddress);
    QPointer<QLineEdit> port(inputServerPort);
    QPointer<QLineEdit> user(inputUsername);
    QPointer<QLineEdit> password(inputPassword);
    return oauth::SignInHandlers{
        [](const std::string& url) -> Result<void> {
            if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode))) {
                return fail("Cannot open the web browser. To sign in, open this address yourself: " + url);
            }
            return {};
        },
        [=](const oauth::SignInResult& r) {
            // The listener's request thread waits here until the entries hold the
            // result, so that successcb (and the browser's page) come after them.
            QMetaObject::invokeMethod(
                context,
                [=] {
                    // Before the password entry, which the run matches it with.
                    importSettings().tokens.set(r.tokens);
                    if (server) {
                        server->setText(QString::fromStdString(r.serverAddress));
                    }
                    if (port) {
                        port->setText(QString::fromStdString(r.serverPort));
                    }
                    if (user) {
                        user->setText(QString::fromStdString(r.username));
                    }
                    if (password) {
                        password->setText(QString::fromStdString(r.accessToken));
                    }
                },
                Qt::BlockingQueuedConnection);
            successcb();
        },
        errcb,
    };
}

// Said to the person at the window, in French: what is missing and where the
// people who manage the computer put it. The English text of the flow is for
// developers and the CLI.
yantu::Error notConfigured(const char* account, const char* provider, const char* keys)
{
    return yantu::Error(QString::fromUtf8("La connexion avec un compte %1 n'est pas disponible :\n"
                                          "aucune application %2 n'a été enregistrée pour yantu-import.\n\n"
                                          "La personne qui gère cet ordinateur peut en enregistrer une auprès de %2,\n"
                                          "puis en indiquer les identifiants (%3, section oauth)\n"
                                          "dans les réglages de yantu-import :\n%4\n\n"
                                          "En attendant, choisissez « Compte IMAP traditionnel ».")
                            .arg(QString::fromUtf8(account), QString::fromUtf8(provider), QString::fromUtf8(keys),
                                 settingsLocation())
                            .toStdString());
}

} // namespace

void gmailButtonActionWith(const oauth::GmailProvider& provider, QApplication* a, QLineEdit* inputServerAddress,
                           QLineEdit* inputServerPort, QLineEdit* inputUsername, QLineEdit* inputPassword,
                           std::function<void()> successcb, ErrorCallback errcb)
{
    if (!oauth::checkGmailRegistration(provider)) {
        errcb(notConfigured("Gmail", "Google", "gmailClientID et gmailClientSecret"));
        return;
    }
    oauth::startGmailSignIn(windowHandlers(a, inputServerAddress, inputServerPort, inputUsername, inputPassword,
                                           std::move(successcb), std::move(errcb)),
                            provider);
}

void outlookButtonActionWith(const oauth::OutlookProvider& provider, QApplication* a, QLineEdit* inputServerAddress,
                             QLineEdit* inputServerPort, QLineEdit* inputPassword, std::function<void()> successcb,
                             ErrorCallback errcb)
{
    if (!oauth::checkOutlookRegistration(provider)) {
        errcb(notConfigured("Outlook", "Microsoft", "outlookClientID"));
        return;
    }
    // No user-name entry: an Outlook account keeps the name the user typed.
    oauth::startOutlookSignIn(windowHandlers(a, inputServerAddress, inputServerPort, nullptr, inputPassword,
                                             std::move(successcb), std::move(errcb)),
                              provider);
}

void gmailButtonAction(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                       QLineEdit* inputUsername, QLineEdit* inputPassword, std::function<void()> successcb,
                       ErrorCallback errcb)
{
    gmailButtonActionWith(oauth::gmailProvider(), a, inputServerAddress, inputServerPort, inputUsername,
                          inputPassword, std::move(successcb), std::move(errcb));
}

void outlookButtonAction(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                         QLineEdit* inputPassword, std::function<void()> successcb, ErrorCallback errcb)
{
    outlookButtonActionWith(oauth::outlookProvider(), a, inputServerAddress, inputServerPort, inputPassword,
                            std::move(successcb), std::move(errcb));
}

} // namespace yantu::app
