/*
 * Runs the browser sign-in for Gmail and Outlook and puts its result in the window's entries. Each
 * button action takes the default provider and calls its With form, which first checks that an
 * application is registered. If not, explainUnavailable says what can be done instead and no
 * sign-in starts, so successcb is not called. Otherwise the oauth flow gets the handlers from
 * windowHandlers: they open the browser, fill the entries on the application's thread and then
 * call successcb, or pass an error to errcb.
 */
#include "app/signin.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QUrl>

#include "app/errordialog.h"
#include "app/remembered.h"
#include "core/settings.h"

namespace yantu::app {

namespace {

oauth::SignInHandlers windowHandlers(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                     QLineEdit* inputUsername, QLineEdit* inputPassword,
                                     std::function<void()> successcb, ErrorCallback errcb)
{
    // The object whose thread will fill the entries, since Qt allows widgets to be touched on the
    // GUI thread alone. An application object has to exist, given or not, and its event loop has
    // to be running.
    QObject* context = a ? static_cast<QObject*>(a) : QCoreApplication::instance();
    // The person may close the window while the browser is open, so the entries are held by
    // guarded pointers that turn null when a widget is destroyed. An entry passed as null is
    // skipped in the same way.
    QPointer<QLineEdit> server(inputServerAddress);
    QPointer<QLineEdit> port(inputServerPort);
    QPointer<QLineEdit> user(inputUsername);
    QPointer<QLineEdit> password(inputPassword);
    // In order: open the address, take the result, report an error. The result handler must be
    // called from a thread other than context's, since a blocking queued call to one's own thread
    // deadlocks.
    return oauth::SignInHandlers{
        [](const std::string& url) -> Result<void> {
            // StrictMode turns a malformed address into an invalid QUrl instead of repairing it.
            // The message carries the address so that the sign-in can go on by hand.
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
                    // Null for Outlook, which passes no user-name entry: the result's name is then
                    // unused.
                    if (user) {
                        user->setText(QString::fromStdString(r.username));
                    }
                    if (password) {
                        password->setText(QString::fromStdString(r.accessToken));
                    }
                },
                Qt::BlockingQueuedConnection);
            // Runs on the thread that called this handler, not on the window's, so a callback that
            // touches widgets has to go over to that thread by itself.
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
    // A no-break space before each colon: a wrapped line never starts with a lone ":".
    return yantu::Error(QString::fromUtf8("La connexion avec un compte %1 n'est pas disponible\u00a0:\n"
                                          "aucune application %2 n'a été enregistrée pour yantu-import.\n\n"
                                          "La personne qui gère cet ordinateur peut en enregistrer une auprès de %2,\n"
                                          "puis en indiquer les identifiants (%3, section oauth)\n"
                                          "dans les réglages de yantu-import\u00a0:\n%4\n\n"
                                          "En attendant, choisissez « Compte IMAP traditionnel ».")
                            .arg(QString::fromUtf8(account), QString::fromUtf8(provider), QString::fromUtf8(keys),
                                 settingsLocation())
                            .toStdString());
}

// Said first: what works today without that registration. The registration
// itself is for whoever manages the computer: under "Détails".
void explainUnavailable(QLineEdit* entry, const QString& whatWorks, const yantu::Error& registration,
                        const ErrorCallback& errcb)
{
    // The entry serves only to find its window. Without one there is nothing to hang a dialog on
    // and the bare error goes to errcb; with one, the dialog takes the place of that call.
    QWidget* w = entry ? entry->window() : nullptr;
    if (!w) {
        errcb(registration);
        return;
    }
    auto* text = new QLabel;
    text->setObjectName("signInUnavailable");
    // whatWorks is HTML: the format is set outright instead of being left to Qt's guess from the
    // text.
    text->setTextFormat(Qt::RichText);
    text->setText(whatWorks);
    errorModalCallback(w, {text})(registration);
}

} // namespace

void gmailButtonActionWith(const oauth::GmailProvider& provider, QApplication* a, QLineEdit* inputServerAddress,
                           QLineEdit* inputServerPort, QLineEdit* inputUsername, QLineEdit* inputPassword,
                           std::function<void()> successcb, ErrorCallback errcb)
{
    if (!oauth::checkGmailRegistration(provider)) {
        // A plain login with an app password works for every Gmail account:
        // the server and port are filled in for it.
        if (inputServerAddress) inputServerAddress->setText(QStringLiteral("imap.gmail.com"));
        // Both entries are filled before the explanation opens, because its text says they already
        // are.
        if (inputServerPort) inputServerPort->setText(QStringLiteral("993"));
        // The shared mode is set to plain to fit the app password described below, which is no
        // OAuth token.
        importSettings().authMode = AuthModePlain;
        explainUnavailable(
            inputServerAddress,
            QString::fromUtf8(
                "<p><b>La connexion à Gmail par le navigateur n'est pas disponible dans cette version.</b></p>"
                "<p>Ce qui fonctionne aujourd'hui : un compte IMAP traditionnel avec un <b>mot de passe "
                "d'application</b> Google. Le serveur imap.gmail.com et le port 993 sont remplis pour vous.</p>"
                "<ol><li>Dans votre compte Google, rubrique Sécurité, activez la validation en deux étapes.</li>"
                "<li>Créez un mot de passe d'application (« Mots de passe des applications »).</li>"
                "<li>Saisissez votre adresse Gmail comme nom d'utilisateur et ce mot de passe d'application "
                "comme mot de passe, puis « Lancer l'importation ».</li></ol>"),
            notConfigured("Gmail", "Google", "gmailClientID et gmailClientSecret"), errcb);
        return;
    }
    // The callbacks are moved into the handlers, which live on with the sign-in; nothing here may
    // use them afterwards.
    oauth::startGmailSignIn(windowHandlers(a, inputServerAddress, inputServerPort, inputUsername, inputPassword,
                                           std::move(successcb), std::move(errcb)),
                            provider);
}

void outlookButtonActionWith(const oauth::OutlookProvider& provider, QApplication* a, QLineEdit* inputServerAddress,
                             QLineEdit* inputServerPort, QLineEdit* inputPassword, std::function<void()> successcb,
                             ErrorCallback errcb)
{
    // Unlike the Gmail case, the entries and the mode are left alone: as the text below explains,
    // there is no password login to prepare for such an account.
    if (!oauth::checkOutlookRegistration(provider)) {
        explainUnavailable(
            inputServerAddress,
            QString::fromUtf8(
                "<p><b>La connexion à Outlook n'est pas disponible dans cette version.</b></p>"
                "<p>Microsoft n'accepte plus le mot de passe du compte pour IMAP (Outlook.com, Hotmail, Live, et la "
                "plupart des comptes Microsoft 365) : la connexion passe par le navigateur, avec une application "
                "enregistrée auprès de Microsoft.</p>"
                "<p>Ce qui fonctionne aujourd'hui : importer l'archive dans un compte qui accepte un mot de passe "
                "(« Compte IMAP traditionnel »), ou dans un compte Gmail avec un mot de passe d'application. La "
                "personne qui gère vos comptes peut aussi enregistrer une application : voir « Détails ».</p>"),
            notConfigured("Outlook", "Microsoft", "outlookClientID"), errcb);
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
    // The default provider is all this adds; a caller with another one uses the With form
    // directly.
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
