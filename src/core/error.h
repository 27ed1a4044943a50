#pragma once
// Failures are values: an Error carries the exact text the user sees and, when it
// wraps another failure, that cause. Nothing is thrown across module boundaries.
//
// Besides its text an Error says what may be done about it, set where that is
// known (the transport, the response parser, the sign-in, a size check): its kind
// (try again now, after a wait, never, or the run was cancelled), its scope (what
// it concerns: one message, one mailbox, the whole account, or the connection),
// the IMAP response code the server gave and the wait the server suggested.
// Whoever decides what happens next reads these, never the text.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace yantu {

enum class ErrorKind {
    Final,          // trying again would fail the same way
    RetryNow,       // may succeed at once on a new attempt (a new connection, for the connection scope)
    RetryAfterWait, // the server is busy or throttling: try again after a wait
    RetryLater,     // an allowance is spent (a provider's daily limit): a later run, not a wait
    Cancelled,      // the run was cancelled; nothing more is tried
    SignInExpired,  // an OAuth sign-in that can no longer be renewed: nothing goes through until the user signs in again
};

// What the byte stream under a connection ran into, when a failure came from
// it: set where the socket or the TLS layer reported it.
enum class TransportFault {
    None,            // not a transport failure
    NameNotFound,    // the server's name does not resolve
    BadAddress,      // the port or address is not one the system can use
    Refused,         // nothing listens there
    Unreachable,     // no route to the server
    TimedOut,        // no progress within the time limit
    Reset,           // the peer reset or ended the connection
    NotTls,          // the peer does not speak TLS on that port
    TlsUntrusted,    // the certificate chain is not trusted
    TlsExpired,      // the certificate has expired (or is not yet valid)
    TlsWrongName,    // the certificate names another host
    TlsOther,        // the TLS handshake failed otherwise
    Cancelled,       // the run's cancellation cut the wait short
    Other,
};

enum class ErrorScope {
    Message,    // this message only: the next one may go through
    Mailbox,    // this mailbox (missing, not writable): the next mailbox may be fine
    Account,    // the whole account (full, sign-in refused): nothing more will go through
    Connection, // the connection (lost, broken protocol): a new one may do better
};

constexpr std::string_view to_string(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Final: return "final";
    case ErrorKind::RetryNow: return "retry now";
    case ErrorKind::RetryAfterWait: return "retry after a wait";
    case ErrorKind::RetryLater: return "retry later";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::SignInExpired: return "sign-in expired";
    }
    return "final";
}

constexpr std::string_view to_string(ErrorScope scope)
{
    switch (scope) {
    case ErrorScope::Message: return "message";
    case ErrorScope::Mailbox: return "mailbox";
    case ErrorScope::Account: return "account";
    case ErrorScope::Connection: return "connection";
    }
    return "message";
}

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Final, ErrorScope scope = ErrorScope::Message)
        : m_text(std::move(text)), m_kind(kind), m_scope(scope)
    {
    }

    // prefix + cause's text, keeping the cause reachable through cause() and
    // its kind, scope, code and suggested wait.
    static Error wrap(const std::string& prefix, const Error& cause)
    {
        Error e = cause;
        e.m_text = prefix + cause.m_text;
        e.m_cause = std::make_shared<const Error>(cause);
        return e;
    }

    const std::string& message() const { return m_text; }
    const Error* cause() const { return m_cause.get(); }

    ErrorKind kind() const { return m_kind; }
    ErrorScope scope() const { return m_scope; }
    bool is(ErrorKind kind) const { return m_kind == kind; }
    bool is(ErrorScope scope) const { return m_scope == scope; }
    // The server's response code in upper case ("OVERQUOTA", "ALREADYEXISTS"); empty when none.
    const std::string& code() const { return m_code; }
    // The wait the server asked for before the next try, when it named one.
    std::optional<std::chrono::milliseconds> suggestedWait() const { return m_wait; }
    // What the byte stream ran into, for a failure that came from it.
    TransportFault transport() const { return m_transport; }
    // The address ("host:port", as dialled) a transport failure concerns; empty when not known.
    const std::string& peer() const { return m_peer; }

    Error& setKind(ErrorKind kind) &
    {
        m_kind = kind;
        return *this;
    }
    Error&& setKind(ErrorKind kind) && { return std::move(setKind(kind)); }
    Error& setScope(ErrorScope scope) &
    {
        m_scope = scope;
        return *this;
    }
    Error&& setScope(ErrorScope scope) && { return std::move(setScope(scope)); }
    Error& setCode(std::string code) &
    {
        m_code = std::move(code);
        return *this;
    }
    Error&& setCode(std::string code) && { return std::move(setCode(std::move(code))); }
    Error& setSuggestedWait(std::optional<std::chrono::milliseconds> wait) &
    {
        m_wait = wait;
        return *this;
    }
    Error&& setSuggestedWait(std::optional<std::chrono::milliseconds> wait) &&
    {
        return std::move(setSuggestedWait(wait));
    }

    Error& setTransport(TransportFault fault) &
    {
        m_transport = fault;
        return *this;
    }
    Error&& setTransport(TransportFault fault) && { return std::move(setTransport(fault)); }
    Error& setTransport(TransportFault fault, std::string peer) &
    {
        m_transport = fault;
        m_peer = std::move(peer);
        return *this;
    }
    Error&& setTransport(TransportFault fault, std::string peer) &&
    {
        return std::move(setTransport(fault, std::move(peer)));
    }

private:
    std::string m_text;
    std::shared_ptr<const Error> m_cause;
    ErrorKind m_kind = ErrorKind::Final;
    ErrorScope m_scope = ErrorScope::Message;
    std::string m_code;
    std::optional<std::chrono::milliseconds> m_wait;
    TransportFault m_transport = TransportFault::None;
    std::string m_peer;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind, ErrorScope scope)
{
    return std::unexpected(Error(std::move(text), kind, scope));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

} // namespace yantu
