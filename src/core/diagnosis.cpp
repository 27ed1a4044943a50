#include "core/diagnosis.h"

#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "core/ascii.h"

namespace yantu {

namespace {

bool containsNoCase(std::string_view text, std::string_view needle)
{
    if (needle.empty() || needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < needle.size() && same; ++j)
            same = asciiLower(text[i + j]) == asciiLower(needle[j]);
        if (same) return true;
    }
    return false;
}

bool any(std::string_view text, std::initializer_list<std::string_view> needles)
{
    for (std::string_view n : needles)
        if (containsNoCase(text, n)) return true;
    return false;
}

// The socket layer words system errors in the system's language ("Connexion
// refusée" under a French locale): compare with what this system says for the
// code as well as with the English words.
bool systemSays(std::string_view text, int code, std::initializer_list<std::string_view> english)
{
    if (any(text, english)) return true;
    const std::string local = std::generic_category().message(code);
    if (!local.empty() && containsNoCase(text, local)) return true;
#ifdef _WIN32
    // Winsock's own codes (WSAECONNREFUSED is 10061, and so on).
    int wsa = 0;
    switch (code) {
    case ECONNREFUSED: wsa = 10061; break;
    case ETIMEDOUT: wsa = 10060; break;
    case ENETUNREACH: wsa = 10051; break;
    case EHOSTUNREACH: wsa = 10065; break;
    default: break;
    }
    if (wsa) {
        const std::string winsock = std::system_category().message(wsa);
        if (!winsock.empty() && containsNoCase(text, winsock)) return true;
    }
#endif
    return false;
}

// "dial tcp HOST:PORT: ..." names the address the run tried.
std::string dialAddress(std::string_view text)
{
    constexpr std::string_view marker = "dial tcp ";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + marker.size();
    const std::size_t end = text.find(": ", from);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(from, end - from));
}

std::string hostOf(const std::string& address)
{
    const std::size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string portOf(const std::string& address)
{
    const std::size_t colon = address.rfind(':');
    return colon == std::string::npos ? std::string() : address.substr(colon + 1);
}

Diagnosis fact(Fact f, std::string subject = {}) { return Diagnosis{f, std::move(subject)}; }

// Sign-in refusals of the providers with a known way out: only their words
// tell them apart (they come with a generic code, or none), so they are read
// before the code.
Diagnosis providerRefusal(std::string_view text)
{
    if (any(text, {"Application-specific password required"})) return fact(Fact::GmailAppPasswordRequired);
    if (any(text, {"Please log in via your web browser", "[WEBALERT"})) return fact(Fact::GmailWebLoginRequired);
    if (any(text, {"Basic authentication is disabled", "BasicAuthBlocked"})) return fact(Fact::OutlookBasicAuthDisabled);
    if (any(text, {"Too many simultaneous connections", "Maximum number of connections", "Too many connections"}))
        return fact(Fact::TooManyConnections);
    return {};
}

// The facts the error was given where they were known: the transport's fault,
// the kind, the server's response code.
Diagnosis typedFact(const Error& e)
{
    const std::string& peer = e.peer();
    switch (e.transport()) {
    case TransportFault::NameNotFound: return fact(Fact::UnknownServer, hostOf(peer));
    case TransportFault::BadAddress: return fact(Fact::BadPort, portOf(peer));
    case TransportFault::Refused: return fact(Fact::ConnectionRefused, peer);
    case TransportFault::Unreachable: return fact(Fact::ServerUnreachable, peer);
    case TransportFault::NotTls: return fact(Fact::NotTls);
    case TransportFault::TlsUntrusted: return fact(Fact::CertificateUntrusted);
    case TransportFault::TlsExpired: return fact(Fact::CertificateExpired);
    case TransportFault::TlsWrongName: return fact(Fact::CertificateWrongName);
    case TransportFault::Reset:
    case TransportFault::TimedOut: return fact(Fact::ConnectionLost);
    case TransportFault::TlsOther:
    case TransportFault::Cancelled:
    case TransportFault::Other:
    case TransportFault::None: break;
    }
    // A spent allowance is worded like a full mailbox ([OVERQUOTA]); it is not one.
    if (e.is(ErrorKind::RetryLater)) return fact(Fact::DailyLimit);
    const std::string& code = e.code();
    if (code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED") return fact(Fact::WrongPassword);
    if (code == "OVERQUOTA") return fact(Fact::MailboxFull);
    if (code == "TOOBIG") return fact(Fact::MessageTooLarge);
    return {};
}

Diagnosis classify(std::string_view text)
{
    const std::string address = dialAddress(text);

    if (Diagnosis d = providerRefusal(text); d.fact != Fact::Unknown) return d;
    // A spent daily allowance is worded like a full mailbox ([OVERQUOTA]); it is not one.
    if (any(text, {"Account exceeded command or bandwidth limits", "bandwidth limit", "daily limit",
                   "[ALERT] Account exceeded"}))
        return fact(Fact::DailyLimit);

    // Reaching the server.
    if (!address.empty()) {
        if (any(text, {"missing port in address", "Service not found", "invalid port", "unknown port"}))
            return fact(Fact::BadPort, portOf(address));
        if (text.find(": lookup ") != std::string_view::npos) return fact(Fact::UnknownServer, hostOf(address));
        if (systemSays(text, ECONNREFUSED, {"Connection refused", "actively refused"}))
            return fact(Fact::ConnectionRefused, address);
        if (any(text, {"connect: timed out"}) ||
            systemSays(text, ETIMEDOUT, {"Connection timed out"}) ||
            systemSays(text, ENETUNREACH, {"Network is unreachable"}) ||
            systemSays(text, EHOSTUNREACH, {"No route to host"}))
            return fact(Fact::ServerUnreachable, address);
    }
    if (any(text, {"wrong version number", "unknown protocol", "packet length too long", "http request",
                   "record layer failure"}))
        return fact(Fact::NotTls);
    if (any(text, {"failed to verify certificate"})) {
        if (any(text, {"expired", "not yet valid"})) return fact(Fact::CertificateExpired);
        if (any(text, {"Hostname mismatch", "IP address mismatch"})) return fact(Fact::CertificateWrongName);
        return fact(Fact::CertificateUntrusted);
    }
    if (any(text, {"no greeting from the server within", "handshake timed out"})) return fact(Fact::ServerUnreachable);

    // Signing in, once the generic refusals of the providers above are out of the way.
    if (any(text, {"[AUTHENTICATIONFAILED]", "Invalid credentials", "LOGIN failed", "AUTHENTICATE failed",
                   "authentication failed", "authentication failure", "[AUTHORIZATIONFAILED]"}))
        return fact(Fact::WrongPassword);

    // The archive.
    if (any(text, {"not enough disk space"}) || systemSays(text, ENOSPC, {"No space left on device"}))
        return fact(Fact::DiskFull);
    if (any(text, {"gzip: invalid header", "Unrecognized archive format"})) return fact(Fact::NotAnArchive);
    if (any(text, {"gzip: ", "tar: ", "Truncated tar archive", "Damaged tar archive"}))
        return fact(Fact::ArchiveDamaged);
    if (any(text, {"no mailbox found in the archive"})) return fact(Fact::NoMailbox);
    if (const std::size_t at = text.find("decompressing: open "); at != std::string_view::npos) {
        std::string path(text.substr(at + 20));
        if (const std::size_t colon = path.rfind(": "); colon != std::string::npos) path.resize(colon);
        if (systemSays(text, ENOENT, {"No such file or directory"})) return fact(Fact::ArchiveMissing, path);
        return fact(Fact::ArchiveUnreadable, path);
    }
    if (any(text, {"zero byte", "zero-byte", "empty message", "(0 bytes)"})) return fact(Fact::EmptyMessage);

    // The server refusing messages. A message that would go over the quota is
    // a full mailbox, however large it is.
    if (any(text, {"[OVERQUOTA]", "Quota exceeded", "over quota", "mailbox is full", "mailbox full",
                   "Mailbox size limit"}))
        return fact(Fact::MailboxFull);
    if (any(text, {"[TOOBIG]", "too large", "too big", "larger than", "exceeds the maximum", "size limit"}) ||
        (any(text, {"[LIMIT]"}) && any(text, {"size"})))
        return fact(Fact::MessageTooLarge);

    if (any(text, {"processing mbox:"})) return fact(Fact::UnreadableMbox);
    if (any(text, {"read tcp", "write tcp", "connection closed", "handshake failed: EOF", "* BYE"}))
        return fact(Fact::ConnectionLost);
    return {};
}

} // namespace

Diagnosis diagnose(std::string_view text) { return classify(text); }

Diagnosis diagnose(const Error& err)
{
    // A provider's own refusal first (its words are all that tell it), then
    // the facts set where they were known, then what the texts say: the
    // archive reader's and servers' that carry no code.
    if (Diagnosis d = providerRefusal(err.message()); d.fact != Fact::Unknown) return d;
    for (const Error* e = &err; e != nullptr; e = e->cause())
        if (Diagnosis d = typedFact(*e); d.fact != Fact::Unknown) return d;
    // The outer text carries its causes' texts; a cause alone is looked at only
    // when the whole says nothing known.
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        Diagnosis d = classify(e->message());
        if (d.fact != Fact::Unknown) return d;
    }
    return {};
}

bool isArchiveProblem(Fact fact)
{
    switch (fact) {
    case Fact::ArchiveMissing:
    case Fact::ArchiveUnreadable:
    case Fact::NotAnArchive:
    case Fact::ArchiveDamaged:
    case Fact::NoMailbox:
    case Fact::DiskFull:
    case Fact::EmptyMessage:
    case Fact::UnreadableMbox: return true;
    default: return false;
    }
}

std::string_view factName(Fact fact)
{
    switch (fact) {
    case Fact::Unknown: return "unknown";
    case Fact::WrongPassword: return "wrong-password";
    case Fact::GmailAppPasswordRequired: return "gmail-app-password-required";
    case Fact::GmailWebLoginRequired: return "gmail-web-login-required";
    case Fact::OutlookBasicAuthDisabled: return "outlook-basic-auth-disabled";
    case Fact::TooManyConnections: return "too-many-connections";
    case Fact::UnknownServer: return "unknown-server";
    case Fact::BadPort: return "bad-port";
    case Fact::ConnectionRefused: return "connection-refused";
    case Fact::ServerUnreachable: return "server-unreachable";
    case Fact::NotTls: return "not-tls";
    case Fact::CertificateUntrusted: return "certificate-untrusted";
    case Fact::CertificateExpired: return "certificate-expired";
    case Fact::CertificateWrongName: return "certificate-wrong-name";
    case Fact::ConnectionLost: return "connection-lost";
    case Fact::ArchiveMissing: return "archive-missing";
    case Fact::ArchiveUnreadable: return "archive-unreadable";
    case Fact::NotAnArchive: return "not-an-archive";
    case Fact::ArchiveDamaged: return "archive-damaged";
    case Fact::NoMailbox: return "no-mailbox";
    case Fact::DiskFull: return "disk-full";
    case Fact::EmptyMessage: return "empty-message";
    case Fact::UnreadableMbox: return "unreadable-mbox";
    case Fact::MessageTooLarge: return "message-too-large";
    case Fact::MailboxFull: return "mailbox-full";
    case Fact::DailyLimit: return "daily-limit";
    }
    return "unknown";
}

} // namespace yantu
