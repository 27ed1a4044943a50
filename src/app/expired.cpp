#include "app/expired.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

#include "core/settings.h"

namespace yantu::app {

void signInExpiredDialog(QWidget* window, const QString& report)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8("Connexion expirée"),
                                QString::fromUtf8("La connexion à votre compte a expiré : l'importation s'est arrêtée."),
                                QMessageBox::NoButton, window);
    box->setObjectName("signInExpiredDialog");
    box->setInformativeText(QString::fromUtf8(
        "Reconnectez-vous pour reprendre l'importation là où elle s'est arrêtée. "
        "Les messages déjà importés ne seront pas importés une seconde fois."));
    box->setDetailedText(report);
    auto* resume = box->addButton(QString::fromUtf8("Se reconnecter et reprendre"), QMessageBox::AcceptRole);
    resume->setObjectName("signInAgainAndResume");
    box->addButton(QString::fromUtf8("Fermer"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(resume, &QPushButton::clicked, window, [window] { signInAgainAndResume(window); });
    box->open();
}

void signInAgainAndResume(QWidget* window)
{
    const AuthMode mode = importSettings().authMode;
    if (mode != AuthModeGmail && mode != AuthModeOutlook) return;
    auto* account = window->findChild<QPushButton*>(mode == AuthModeGmail ? "buttonGmail" : "buttonOutlook");
    auto* password = window->findChild<QLineEdit*>("inputPassword");
    auto* start = window->findChild<QPushButton*>("buttonImport");
    if (!account || !password || !start) return;
    // A token the sign-in wrote, never one typed in: only then does the import start.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(password, &QLineEdit::textChanged, start, [once, start](const QString& text) {
        if (!importSettings().tokens.forPassword(text.toStdString())) return;
        QObject::disconnect(*once);
        // Queued behind the sign-in's own switch of the account mode.
        QMetaObject::invokeMethod(
            start, [start] { if (start->isEnabled()) start->click(); }, Qt::QueuedConnection);
    });
    // The button of the mode in force is disabled; this sign-in is for that same account.
    account->setEnabled(true);
    account->click();
}

} // namespace yantu::app
