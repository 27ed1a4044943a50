/*
 * Turns a diagnosed fact into a sentence or two telling the user what to do next. englishAdvice is
 * one switch over d.fact in which each fact with advice returns its own text, so no case runs into
 * another. The sign-in mode and the server name matter only for a refused password, and d.subject
 * only for a server name that does not resolve. A fact without advice gives an empty string, which
 * means the error says enough by itself.
 */
#include "cli/advice.h"

#include "core/ascii.h"

namespace yantu::cli {

namespace {
// A plain pointer, as the literals become: the cases that add it build a std::string first,
// because two char pointers cannot be added.
const char* kRunAgain = "Run the import again afterwards: messages already stored are not sent twice.";
}

std::string englishAdvice(const Diagnosis& d, AuthMode authMode, const std::string& server)
{
    const std::string& subject = d.subject;
    // There is no default, so a compiler that checks enum switches can point out a Fact added
    // later without a case here.
    switch (d.fact) {
    case Fact::WrongPassword:
        // Tested before the server name: with a token, imap.gmail.com must not lead to advice
        // about app passwords, which replace only a plain password.
        if (authMode != AuthModePlain)
            return "The server refused the sign-in: sign in again (-account gmail or outlook without a token) and "
                   "run the import again.";
        // Host names are case-insensitive, so IMAP.Gmail.com gets this advice too; other servers
        // get the general text below.
        if (equalsIgnoreCase(server, "imap.gmail.com"))
            return "Gmail does not take the account's own password here: create an app password (Google Account, "
                   "Security, 2-Step Verification, App passwords) and give it instead, or use -account gmail.";
        return "The server refused the user name or password: check both (the user name is often the full address).";
    case Fact::GmailAppPasswordRequired:
        return "This Gmail account uses 2-Step Verification: create an app password (Google Account, Security, App "
               "passwords) and give it instead of the account's password, or use -account gmail.";
    case Fact::GmailWebLoginRequired:
        return "Gmail wants the sign-in confirmed in a browser: open Gmail in a browser, confirm it is you, and run "
               "the import again; or use an app password or -account gmail.";
    case Fact::OutlookBasicAuthDisabled:
        return "Outlook no longer takes passwords over IMAP: use -account outlook.";
    case Fact::TooManyConnections:
        return "The account has too many connections open: close other mail programs using it, wait a few minutes "
               "and run the import again.";
    case Fact::UnknownServer:
        // The subject brings its own quotes and trailing space: mailhost gives 'The server name
        // "mailhost" does not resolve', and an empty subject gives 'The server name does not
        // resolve' with no doubled space.
        return "The server name " + (subject.empty() ? std::string() : "\"" + subject + "\" ") +
               "does not resolve: check -server and the network connection.";
    case Fact::BadPort: return "The port must be a number from 1 to 65535; IMAP over TLS is almost always 993.";
    case Fact::ConnectionRefused:
        return "Nothing answers on that port: check -port (IMAP over TLS is usually 993) and -server.";
    case Fact::ServerUnreachable:
        return "The server does not answer: check the network connection, -server and -port (usually 993); a "
               "firewall may block it.";
    case Fact::NotTls:
        return "This port does not speak TLS: yantu-import always connects with implicit TLS, usually on port 993 "
               "(143 is not).";
    case Fact::CertificateUntrusted:
        return "The server's certificate is not signed by an authority this system trusts (self-signed, or the "
               "connection is intercepted): nothing was sent. Check -server, or have the server's administrator "
               "install a trusted certificate.";
    case Fact::CertificateExpired:
        // A wrong clock fails the same date check as an expired certificate, so the advice names
        // the clock first.
        return "The server's certificate is not valid at this system's date: check the clock; if it is right, the "
               "certificate has expired.";
    case Fact::CertificateWrongName:
        return "The server's certificate is for another name: give -server exactly as the provider names it.";
    case Fact::ConnectionLost: return std::string("The connection broke. ") + kRunAgain;
    case Fact::ArchiveMissing: return "The archive is not there: check its path.";
    case Fact::ArchiveUnreadable: return "The archive cannot be opened: check that it can be read.";
    case Fact::NotAnArchive: return "This file is not a .tar.gz archive: give the restored .tar.gz (or .tgz) backup.";
    case Fact::ArchiveDamaged: return std::string("The archive is damaged or cut short: fetch or restore it again. ") + kRunAgain;
    case Fact::NoMailbox: return "The archive holds no mbox file: check that it is a mail backup.";
    case Fact::DiskFull:
        return std::string("Not enough disk space to unpack the archive: free some, or move the archive to a disk "
                           "that has room. ") + kRunAgain;
    case Fact::EmptyMessage: return "The archive holds an empty message: there is nothing to import for it.";
    case Fact::UnreadableMbox: return "An mbox file of the archive cannot be read; the others are imported.";
    case Fact::MessageTooLarge: return "The server takes no message this large.";
    case Fact::MailboxFull:
        return std::string("The mailbox is full: free space on the server or get more storage. ") + kRunAgain;
    case Fact::DailyLimit:
        return "The server's daily upload limit was reached (the mailbox is not full): run the import again "
               "tomorrow; messages already stored are skipped.";
    case Fact::Unknown: break;
    }
    // Reached for Fact::Unknown, and for a value outside the enumerators.
    return {};
}

} // namespace yantu::cli
