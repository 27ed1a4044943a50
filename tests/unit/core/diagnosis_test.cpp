// The facts behind the failures people meet, from the texts the servers, the
// socket layer and the archive reader really produce; and the CLI's advice.
#include <cerrno>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "cli/advice.h"
#include "cli/progress_display.h"
#include "core/diagnosis.h"

namespace yantu {
namespace {

// The wording for an errno value differs between systems, so the cases that use it build their
// text at run time; a literal would fit only some platforms.
std::string systemText(int code) { return std::generic_category().message(code); }

// Each text goes to diagnose as a bare string, with no typed fault, kind or code beside it, so the
// words alone have to yield both the fact and its subject.
TEST(Diagnosis, RealFailureTextsGiveTheirFact)
{
    struct Case {
        std::string text;
        Fact fact;
        std::string subject;
    } cases[] = {
        {"Error encountered while connecting: [AUTHENTICATIONFAILED] Authentication failed.", Fact::WrongPassword, ""},
        {"Error encountered while connecting: NO LOGIN failed.", Fact::WrongPassword, ""},
        // Gmail's refusals carry a known way out; they win over the generic refusal.
        {"Error encountered while connecting: [AUTHENTICATIONFAILED] [ALERT] Application-specific password required: "
         "https://support.google.com/accounts/answer/185833 (Failure)",
         Fact::GmailAppPasswordRequired, ""},
        {"Error encountered while connecting: [ALERT] Please log in via your web browser: "
         "https://support.google.com/mail/accounts/answer/78754 (Failure)",
         Fact::GmailWebLoginRequired, ""},
        {"Error encountered while connecting: NO LOGIN failed. Basic authentication is disabled",
         Fact::OutlookBasicAuthDisabled, ""},
        {"Error encountered while connecting: NO [ALERT] Too many simultaneous connections. (Failure)",
         Fact::TooManyConnections, ""},
        {"Error encountered while connecting: dial tcp imap.nowhere.invalid:993: lookup imap.nowhere.invalid: Host "
         "not found (authoritative)",
         Fact::UnknownServer, "imap.nowhere.invalid"},
        {"Error encountered while connecting: dial tcp 127.0.0.1:99x: lookup 127.0.0.1: Service not found",
         Fact::BadPort, "99x"},
        // The socket layer speaks the system's language: this system's own words.
        {"Error encountered while connecting: dial tcp 127.0.0.1:1: connect: " + systemText(ECONNREFUSED),
         Fact::ConnectionRefused, "127.0.0.1:1"},
        {"Error encountered while connecting: dial tcp [::1]:993: connect: Connection refused",
         Fact::ConnectionRefused, "[::1]:993"},
        {"Error encountered while connecting: dial tcp 10.1.2.3:993: connect: timed out after 30 s",
         Fact::ServerUnreachable, "10.1.2.3:993"},
        {"Error encountered while connecting: tls: handshake failed: wrong version number", Fact::NotTls, ""},
        {"Error encountered while connecting: tls: handshake failed: packet length too long", Fact::NotTls, ""},
        {"Error encountered while connecting: tls: failed to verify certificate: self-signed certificate",
         Fact::CertificateUntrusted, ""},
        {"Error encountered while connecting: tls: failed to verify certificate: unable to get local issuer "
         "certificate",
         Fact::CertificateUntrusted, ""},
        {"Error encountered while connecting: tls: failed to verify certificate: certificate has expired",
         Fact::CertificateExpired, ""},
        {"Error encountered while connecting: tls: failed to verify certificate: Hostname mismatch",
         Fact::CertificateWrongName, ""},
        {"Error encountered while decompressing: gzip: invalid header", Fact::NotAnArchive, ""},
        {"Error encountered while decompressing: gzip: unexpected end of file", Fact::ArchiveDamaged, ""},
        {"Error encountered while decompressing: Truncated tar archive", Fact::ArchiveDamaged, ""},
        {"Error encountered while decompressing: open /home/zoe/sauvegarde.tar.gz: " + systemText(ENOENT),
         Fact::ArchiveMissing, "/home/zoe/sauvegarde.tar.gz"},
        {"Error encountered while decompressing: not enough disk space to unpack the archive: 2.1 GB needed, 300 MB "
         "free",
         Fact::DiskFull, ""},
        {"Error encountered while importing: no mailbox found in the archive", Fact::NoMailbox, ""},
        // Message refusals: Gmail's bandwidth [OVERQUOTA] is a daily limit, not a full mailbox.
        {"Import stopped: the server's limit was reached (NO [OVERQUOTA] Account exceeded command or bandwidth "
         "limits. (Failure))",
         Fact::DailyLimit, ""},
        {"Failed to execute operation: imap: cannot send literal: the server answered NO [OVERQUOTA] Quota exceeded "
         "(mailbox for user is full) (0.001 + 0.000 secs).",
         Fact::MailboxFull, ""},
        {"Failed to execute operation: imap: cannot send literal: the server answered NO [LIMIT] Mail size is larger "
         "than the maximum size allowed by server configuration (0.001 + 0.000 secs).",
         Fact::MessageTooLarge, ""},
        {"Failed to execute operation: BAD [TOOBIG] Message too large.", Fact::MessageTooLarge, ""},
        {"Error encountered while processing mbox: read /tmp/x/Inbox: Input/output error", Fact::UnreadableMbox, ""},
        {"Error encountered while importing: read tcp 127.0.0.1:5000->127.0.0.1:993: connection reset",
         Fact::ConnectionLost, ""},
        {"Error encountered while creating mailbox: NO [CANNOT] Invalid mailbox name", Fact::Unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Diagnosis d = diagnose(c.text);
        // Compared through factName so that a mismatch prints two names instead of two enum
        // values.
        EXPECT_EQ(factName(d.fact), factName(c.fact));
        EXPECT_EQ(d.subject, c.subject);
    }
}

// The facts set where they were known decide, whatever the text says: the
// transport's fault, the kind, the response code.
TEST(Diagnosis, TypedFactsDecideNotTheText)
{
    // Builds an error whose words match nothing known, so the fact can only come from the fault.
    // The peer is given as host:port, or empty for a connection that broke later on.
    auto transport = [](TransportFault f, std::string peer) {
        return Error("opaque words").setTransport(f, std::move(peer));
    };
    struct Case {
        // Shown when a case fails; many of the errors share the same text, which could not tell
        // them apart.
        const char* name;
        // Besides a transport fault, an error can carry a kind, a scope and a response code, and
        // these are weighed together. The code OVERQUOTA with RetryLater and the Account scope is
        // a DailyLimit that passes with time, while the same code on its own is MailboxFull.
        Error error;
        Fact fact;
        std::string subject;
    } cases[] = {
        {"name not found", transport(TransportFault::NameNotFound, "imap.nowhere.invalid:993"), Fact::UnknownServer,
         "imap.nowhere.invalid"},
        {"bad port", transport(TransportFault::BadAddress, "127.0.0.1:99x"), Fact::BadPort, "99x"},
        {"refused", transport(TransportFault::Refused, "[::1]:993"), Fact::ConnectionRefused, "[::1]:993"},
        {"unreachable", transport(TransportFault::Unreachable, "10.1.2.3:993"), Fact::ServerUnreachable,
         "10.1.2.3:993"},
        {"not TLS", transport(TransportFault::NotTls, "h:143"), Fact::NotTls, ""},
        {"untrusted", transport(TransportFault::TlsUntrusted, "h:993"), Fact::CertificateUntrusted, ""},
        {"expired", transport(TransportFault::TlsExpired, "h:993"), Fact::CertificateExpired, ""},
        {"wrong name", transport(TransportFault::TlsWrongName, "h:993"), Fact::CertificateWrongName, ""},
        {"reset", transport(TransportFault::Reset, ""), Fact::ConnectionLost, ""},
        {"stalled", transport(TransportFault::TimedOut, ""), Fact::ConnectionLost, ""},
        {"wrapped: the cause's fault",
         Error::wrap("Error encountered while connecting: ", transport(TransportFault::Refused, "h:1")),
         Fact::ConnectionRefused, "h:1"},
        {"spent allowance", Error("[OVERQUOTA] words", ErrorKind::RetryLater, ErrorScope::Account).setCode("OVERQUOTA"),
         Fact::DailyLimit, ""},
        {"full", Error("words").setCode("OVERQUOTA"), Fact::MailboxFull, ""},
        {"too big", Error("words").setCode("TOOBIG"), Fact::MessageTooLarge, ""},
        {"refused sign-in", Error("words").setCode("AUTHENTICATIONFAILED"), Fact::WrongPassword, ""},
        // A provider's refusal is told by its words only, and wins over its generic code.
        {"Gmail app password", Error("[ALERT] Application-specific password required").setCode("AUTHENTICATIONFAILED"),
         Fact::GmailAppPasswordRequired, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This overload gets the whole Error, so it can read the fault and code of a wrapped cause
        // as well as the text.
        const Diagnosis d = diagnose(c.error);
        EXPECT_EQ(d.fact, c.fact);
        EXPECT_EQ(d.subject, c.subject);
    }
}

TEST(Diagnosis, ACauseIsLookedAtWhenTheOuterTextSaysNothingKnown)
{
    // No code is set here, so the bracketed word in the cause's text is all there is to recognise.
    const Error cause("[AUTHENTICATIONFAILED] Authentication failed.");
    // The added prefix says only that connecting failed; WrongPassword has to come from the cause.
    EXPECT_EQ(diagnose(Error::wrap("Error encountered while connecting: ", cause)).fact, Fact::WrongPassword);
    // With no known words, no code and no cause, the answer is Unknown and not a nearest guess.
    Error opaque("the session ended");
    EXPECT_EQ(diagnose(opaque).fact, Fact::Unknown);
}

// isArchiveProblem separates faults in the data being imported from refusals by the server.
// MessageTooLarge counts as the server's, although it concerns one message, because the limit that
// was exceeded is set there.
TEST(Diagnosis, ArchiveProblemsAreToldFromServerRefusals)
{
    // Both lists are samples of Fact, so a new fact is checked here only once it is added to one
    // of them.
    for (Fact f : {Fact::NotAnArchive, Fact::ArchiveDamaged, Fact::EmptyMessage, Fact::UnreadableMbox})
        EXPECT_TRUE(isArchiveProblem(f)) << factName(f);
    for (Fact f : {Fact::MessageTooLarge, Fact::MailboxFull, Fact::DailyLimit, Fact::WrongPassword})
        EXPECT_FALSE(isArchiveProblem(f)) << factName(f);
}

// The CLI prints one line of advice after an error whose fact it knows, and
// nothing more for one it does not.
TEST(CliAdvice, ErrorsAreFollowedByTheirAdvice)
{
    struct Case {
        const char* text;
        AuthMode mode;
        // Advice depends on the server as well as on the fact. The first two cases have the same
        // response code and the same mode, yet imap.gmail.com leads to "app password" and
        // mail.example.org to "check both".
        const char* server;
        const char* advice; // a piece of the advice line; nullptr: no advice line
    } cases[] = {
        {"Error encountered while connecting: [AUTHENTICATIONFAILED] Invalid credentials (Failure)", AuthModePlain,
         "imap.gmail.com", "app password"},
        {"Error encountered while connecting: [AUTHENTICATIONFAILED] Authentication failed.", AuthModePlain,
         "mail.example.org", "check both"},
        {"Error encountered while connecting: NO LOGIN failed. Basic authentication is disabled", AuthModePlain,
         "outlook.office365.com", "-account outlook"},
        {"Error encountered while connecting: dial tcp nowhere.invalid:993: lookup nowhere.invalid: Host not found "
         "(authoritative)",
         AuthModePlain, "nowhere.invalid", "\"nowhere.invalid\" does not resolve"},
        {"Error encountered while connecting: tls: handshake failed: wrong version number", AuthModePlain, "x",
         "does not speak TLS"},
        {"Import stopped: NO [OVERQUOTA] Account exceeded command or bandwidth limits. (Failure)", AuthModeGmail,
         "imap.gmail.com", "tomorrow"},
        {"Error encountered while creating mailbox: NO [CANNOT] Invalid mailbox name", AuthModePlain, "x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ostringstream out, err;
        // A new display and new streams for each case, so neither the context nor the output of
        // one case reaches the next.
        cli::ProgressDisplay display(out, err, cli::ProgressDisplay::Mode::Plain);
        // Has to come before report, which prints the advice together with the error and needs the
        // mode and server by then.
        display.setAdviceContext(c.mode, c.server);
        display.report(Report{ReportKind::Failed, c.text});
        const std::string printed = err.str();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The line end is part of it: the error must stand alone on its line, with the
        // advice after it.
        EXPECT_EQ(printed.rfind(std::string(c.text) + "\n", 0), 0u) << printed;
        const std::size_t at = printed.find("What to do: ");
        // Leaves the loop body here, because the search below would otherwise be handed a null
        // pointer.
        if (!c.advice) {
            EXPECT_EQ(at, std::string::npos) << printed;
            continue;
        }
        // An ASSERT, since the next check uses this position as its starting point; a failure ends
        // the test and the remaining cases are not run.
        ASSERT_NE(at, std::string::npos) << printed;
        // The search starts at the advice, not at the beginning, because the error printed first
        // can contain the same words: "nowhere.invalid" stands in both.
        EXPECT_NE(printed.find(c.advice, at), std::string::npos) << printed;
    }
}

} // namespace
} // namespace yantu
