/*
 * Turns a diagnosed failure into French text for the user: what happened, then what to do about
 * it. frenchAdvice picks the pair by the diagnosis's fact, and the context refines it: the sign-in
 * mode and server choose among the wrong-password texts, and somethingStored decides whether
 * andThen adds the sentence about running again. frenchRefusalReason works apart from that, giving
 * a short label from the fact alone. Nothing here keeps state between calls.
 */
#include "app/advice.h"

namespace yantu::app {

namespace {

// The literals hold accents and « » as UTF-8 bytes, so they have to be decoded as UTF-8; a Latin-1
// conversion would garble them.
QString u(const char* text) { return QString::fromUtf8(text); }

// Matches one exact Gmail host, or any host under googlemail.com. The leading dot in the suffix
// matters: "imap.googlemail.com" matches, while a bare "googlemail.com" or "smtp.gmail.com" does
// not.
bool isGmailServer(const QString& server)
{
    // Both comparisons below are case-sensitive, so " IMAP.Gmail.com " only matches once trimmed
    // and lowercased.
    const QString s = server.trimmed().toLower();
    return s == QStringLiteral("imap.gmail.com") || s.endsWith(QStringLiteral(".googlemail.com"));
}

// This promises the user that a second run makes no duplicates. The DailyLimit advice makes the
// same promise in its own words, so the two texts have to change together.
const char* kRunAgain = "Relancez ensuite l'importation : les messages déjà importés ne sont pas envoyés une "
                        "seconde fois.";

// The advice's end about running again, where messages may be stored already.
QString then(const AdviceContext& context) { return context.somethingStored ? u(kRunAgain) : QString(); }

// The fixed part of an advice, then what running again does.
QString andThen(const char* todo, const AdviceContext& context)
{
    return (u(todo) + QLatin1Char(' ') + then(context)).trimmed();
}

} // namespace

// Every case returns its own pair except Unknown, which breaks out to the general text at the end.
// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// fact added without advice.
Advice frenchAdvice(const Diagnosis& d, const AdviceContext& context)
{
    // Only the server and port cases use the subject. It may be empty, so both also have a wording
    // without it.
    const QString subject = QString::fromStdString(d.subject);
    switch (d.fact) {
    case Fact::WrongPassword:
        // Tested before the server name: a Gmail account signed in by another mode than the plain
        // one has to be sent back to its button, not told to create an app password.
        if (context.authMode != AuthModePlain)
            return {u("Le serveur a refusé la connexion au compte."),
                    u("Connectez-vous à nouveau avec le bouton « Compte Gmail » ou « Compte Outlook », puis "
                      "relancez l'importation.")};
        // For a plain sign-in, the Gmail hint has to come before the general text, which would
        // only have the user retype a password that Gmail does not accept here.
        if (isGmailServer(context.server))
            return {u("Gmail a refusé l'adresse ou le mot de passe."),
                    u("Gmail n'accepte pas ici le mot de passe habituel du compte : créez un mot de passe "
                      "d'application dans votre compte Google (Sécurité, « Mots de passe des applications », "
                      "validation en deux étapes activée) et saisissez-le à la place, ou utilisez le bouton "
                      "« Compte Gmail ».")};
        return {u("Le serveur a refusé le nom d'utilisateur ou le mot de passe."),
                u("Vérifiez le nom d'utilisateur (souvent l'adresse e-mail complète) et le mot de passe, en "
                  "faisant attention aux majuscules.")};
    case Fact::GmailAppPasswordRequired:
        return {u("Gmail demande un mot de passe d'application : ce compte utilise la validation en deux étapes."),
                u("Créez un mot de passe d'application dans votre compte Google (Sécurité, « Mots de passe des "
                  "applications ») et saisissez-le à la place de votre mot de passe, ou utilisez le bouton "
                  "« Compte Gmail ».")};
    case Fact::GmailWebLoginRequired:
        return {u("Gmail demande de confirmer la connexion dans le navigateur."),
                u("Ouvrez Gmail dans votre navigateur et confirmez que c'est bien vous, puis relancez "
                  "l'importation. Vous pouvez aussi utiliser un mot de passe d'application ou le bouton "
                  "« Compte Gmail ».")};
    case Fact::OutlookBasicAuthDisabled:
        return {u("Outlook n'accepte plus la connexion par mot de passe."),
                u("Utilisez le bouton « Compte Outlook » pour vous connecter, puis relancez l'importation.")};
    case Fact::TooManyConnections:
        return {u("Le serveur refuse une connexion de plus : trop de programmes sont connectés à ce compte."),
                u("Fermez les autres programmes de messagerie connectés à ce compte, attendez quelques minutes, "
                  "puis relancez l'importation.")};
    case Fact::UnknownServer:
        // With the subject "imap.exemple.fr", arg() puts the name in place of %1: Le serveur «
        // imap.exemple.fr » est introuvable.
        return {subject.isEmpty() ? u("Le serveur est introuvable.")
                                  : u("Le serveur « %1 » est introuvable.").arg(subject),
                u("Vérifiez le nom du serveur (par exemple imap.exemple.fr) et votre connexion à Internet.")};
    case Fact::BadPort:
        return {subject.isEmpty() ? u("Ce port n'est pas utilisable.")
                                  : u("Le port « %1 » n'est pas utilisable.").arg(subject),
                u("Le port est un nombre entre 1 et 65535 ; pour IMAP, c'est presque toujours 993.")};
    case Fact::ConnectionRefused:
        return {u("Le serveur a refusé la connexion sur ce port."),
                u("Vérifiez le port : pour IMAP, c'est en général 993. Vérifiez aussi le nom du serveur.")};
    case Fact::ServerUnreachable:
        return {u("Le serveur ne répond pas."),
                u("Vérifiez votre connexion à Internet, le nom du serveur et le port (en général 993). Un "
                  "pare-feu peut aussi bloquer la connexion.")};
    case Fact::NotTls:
        return {u("Ce port ne propose pas de connexion chiffrée (TLS)."),
                u("yantu-import se connecte toujours de façon chiffrée : indiquez le port TLS du serveur, en "
                  "général 993 (le port 143 ne l'est pas).")};
    // The text assures the user that nothing was sent, so this fact may only be reported for a
    // connection given up before the password goes out.
    case Fact::CertificateUntrusted:
        return {u("Le certificat du serveur n'est pas reconnu comme fiable."),
                u("Le serveur n'a pas pu prouver qu'il est bien celui que vous avez indiqué : son certificat "
                  "n'est pas signé par une autorité que cet ordinateur connaît (certificat auto-signé, ou "
                  "connexion interceptée). Pour protéger votre mot de passe, rien n'a été envoyé. Vérifiez le "
                  "nom du serveur, ou demandez à son administrateur un certificat reconnu.")};
    case Fact::CertificateExpired:
        return {u("Le certificat du serveur n'est pas valable à la date de cet ordinateur."),
                u("Vérifiez la date et l'heure de cet ordinateur ; si elles sont justes, le certificat du serveur "
                  "a expiré : prévenez son administrateur.")};
    case Fact::CertificateWrongName:
        return {u("Le certificat du serveur est établi pour un autre nom."),
                u("Indiquez exactement le nom de serveur que donne votre fournisseur (par exemple "
                  "imap.exemple.fr plutôt que exemple.fr).")};
    // A connection can drop after some messages are stored. The advice is then the Internet check
    // plus kRunAgain; with nothing stored, it is the check alone.
    case Fact::ConnectionLost:
        return {u("La connexion au serveur a été coupée."),
                andThen("Vérifiez votre connexion à Internet.", context)};
    case Fact::ArchiveMissing:
        return {u("L'archive choisie est introuvable."),
                u("Elle a peut-être été déplacée ou renommée : choisissez-la à nouveau avec « Choisir l'archive "
                  "restaurée ».")};
    case Fact::ArchiveUnreadable:
        return {u("L'archive choisie ne peut pas être ouverte."),
                u("Vérifiez que vous avez le droit de la lire, ou copiez-la dans vos Documents et choisissez-la "
                  "à nouveau.")};
    case Fact::NotAnArchive:
        return {u("Ce fichier n'est pas une archive .tar.gz."),
                u("Choisissez l'archive restaurée de votre sauvegarde : un fichier dont le nom se termine par "
                  ".tar.gz ou .tgz.")};
    case Fact::ArchiveDamaged:
        return {u("L'archive est endommagée : elle est incomplète ou abîmée."),
                andThen("Téléchargez-la ou restaurez-la à nouveau.", context)};
    case Fact::NoMailbox:
        return {u("L'archive ne contient aucun dossier de messages."),
                u("Vérifiez qu'il s'agit bien de la sauvegarde de votre messagerie (des fichiers mbox).")};
    // This is the local disk holding the archive; a full account on the server is MailboxFull.
    case Fact::DiskFull:
        return {u("Il n'y a pas assez de place sur le disque pour décompresser l'archive."),
                andThen("Libérez de la place sur le disque de l'archive, ou placez l'archive sur un disque qui en a.",
                        context)};
    case Fact::EmptyMessage:
        return {u("Un message de l'archive est vide."), u("Il n'y a rien à importer pour ce message.")};
    // Fits a failure limited to one folder, since the text says that the other folders are
    // imported.
    case Fact::UnreadableMbox:
        return {u("Un dossier de l'archive n'a pas pu être lu."),
                u("Les autres dossiers sont importés. L'archive est peut-être endommagée : restaurez-la à "
                  "nouveau si des messages manquent.")};
    case Fact::MessageTooLarge:
        return {u("Le message est trop grand pour le serveur."),
                u("Le serveur limite la taille des messages : celui-ci ne peut pas y être importé tel quel.")};
    case Fact::MailboxFull:
        return {u("La boîte aux lettres du serveur est pleine."),
                andThen("Libérez de la place sur le serveur ou augmentez votre espace de stockage.", context)};
    // Does not go through andThen: kRunAgain suggests running again right away, which would meet
    // the same limit, so this text says tomorrow. Its promise about duplicates appears whatever
    // somethingStored says.
    case Fact::DailyLimit:
        return {u("La limite quotidienne d'envoi du serveur est atteinte."),
                u("Ce n'est pas une boîte pleine : relancez l'importation demain. Les messages déjà importés ne "
                  "sont pas envoyés une seconde fois.")};
    case Fact::Unknown: break;
    }
    // Reached for Unknown and for any value without a case above. It names no cause and points to
    // the technical text instead.
    return {u("L'importation a rencontré une erreur."),
            andThen("Le texte technique est sous « Détails » : il aidera la personne qui vous assiste.", context)};
}

// Labels for a single message, so they are short, have no full stop and give no advice.
QString frenchRefusalReason(Fact fact)
{
    switch (fact) {
    case Fact::MessageTooLarge: return u("Trop grand pour le serveur");
    case Fact::MailboxFull: return u("Boîte aux lettres pleine");
    case Fact::DailyLimit: return u("Limite quotidienne du serveur atteinte");
    case Fact::EmptyMessage: return u("Message vide dans l'archive");
    case Fact::ConnectionLost: return u("Connexion coupée pendant l'envoi");
    // Unlike the switch in frenchAdvice, this one takes in all other facts, Unknown included, and
    // puts them down to the server's rules. A new fact with another cause needs its own case here,
    // as the compiler may not point it out.
    default: return u("Refusé par les règles du serveur");
    }
}

} // namespace yantu::app
