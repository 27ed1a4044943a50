/*
 * Checks the form's values before a run, stopping at the first one missing. The port check is
 * shared: a 0 from portNumber() becomes the sentence about the port.
 */
#include "app/formcheck.h"

namespace yantu::app {

int portNumber(const QString& port)
{
    const QString p = port.trimmed();
    if (p.isEmpty()) return 993;
    // Needed before toInt(), which would accept "+993".
    for (QChar c : p)
        if (c < u'0' || c > u'9') return 0; // no sign, no blank inside
    bool ok = false;
    const int n = p.toInt(&ok);
    // Too many digits for an int leave ok false, so "99999999999" gives 0, as do "0" and "65536".
    return ok && n >= 1 && n <= 65535 ? n : 0;
}

QString firstMissing(const FormValues& form)
{
    if (form.archive.isEmpty()) return QStringLiteral("Choisissez l'archive restaurée.");
    if (form.server.trimmed().isEmpty()) return QStringLiteral("Indiquez le serveur IMAP (par exemple imap.exemple.fr).");
    if (portNumber(form.port) == 0) return QStringLiteral("Le port doit être un nombre de 1 à 65535 (en général 993).");
    if (form.username.isEmpty()) return QStringLiteral("Indiquez le nom d'utilisateur.");
    // The password is not trimmed: blanks count as filled in. When it is empty, the account mode
    // decides which step is named.
    if (form.password.isEmpty()) {
        switch (form.authMode) {
        case AuthModeGmail: return QStringLiteral("Connectez-vous avec le bouton « Compte Gmail ».");
        case AuthModeOutlook: return QStringLiteral("Connectez-vous avec le bouton « Compte Outlook ».");
        default: return QStringLiteral("Indiquez le mot de passe.");
        }
    }
    return {};
}

} // namespace yantu::app
