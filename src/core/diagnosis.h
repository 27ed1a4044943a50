#pragma once
// What went wrong, as a fact a person can act on. One classifier for every
// failure the run or a sign-in reports; each front end words the facts its own
// way (the window in French, the CLI in English). The facts come from what the
// error was given where it was known (its transport fault, kind and response
// code); its text only for what carries no such fact: a provider's sign-in
// refusals, the archive reader's messages, servers' refusals without a code.
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu {

enum class Fact {
    Unknown,

    // Signing in.
    WrongPassword,            // the server refused the user name or password
    GmailAppPasswordRequired, // Gmail: an account with 2-step verification needs an app password
    GmailWebLoginRequired,    // Gmail: "Please log in via your web browser"
    OutlookBasicAuthDisabled, // Outlook.com / Microsoft 365: password sign-in is closed
    TooManyConnections,       // the account has too many connections open at once

    // Reaching the server.
    UnknownServer,        // the server's name does not resolve
    BadPort,              // the port is not one the system can use
    ConnectionRefused,    // nothing listens on that port
    ServerUnreachable,    // no answer within the time limit, or no route
    NotTls,               // the port answers, but not with TLS (often 143 instead of 993)
    CertificateUntrusted, // the certificate is not signed by an authority the system trusts
    CertificateExpired,
    CertificateWrongName, // the certificate is for another name
    ConnectionLost,       // the connection broke during the run

    // The archive.
    ArchiveMissing,    // the chosen file is no longer there
    ArchiveUnreadable, // the chosen file cannot be opened
    NotAnArchive,      // not a .tar.gz at all
    ArchiveDamaged,    // a .tar.gz cut short or corrupt
    NoMailbox,         // an archive without any mbox file
    DiskFull,          // no room to unpack it
    EmptyMessage,      // a message of zero bytes in an mbox file
    UnreadableMbox,    // an mbox file that cannot be read

    // The server refusing messages.
    MessageTooLarge,
    MailboxFull,
    DailyLimit, // a provider's daily upload allowance is spent (Gmail's bandwidth limit)
};

struct Diagnosis {
    Fact fact = Fact::Unknown;
    // The server name, port or path the fact is about, when the text names it.
    std::string subject;
};

// The fact behind an error: the error's own text first, then its causes.
Diagnosis diagnose(const Error& err);
Diagnosis diagnose(std::string_view text);

// Problems of the archive itself, as opposed to what the server said.
bool isArchiveProblem(Fact fact);

// A stable name for logs and machine-readable output ("wrong-password").
std::string_view factName(Fact fact);

} // namespace yantu
