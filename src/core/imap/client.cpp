#include "core/imap/client.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "core/imap/error.h"
#include "core/imap/oauthbearer.h"
#include "core/imap/tls_stream.h"
#include "core/imap/xoauth2.h"
#include "core/log.h"

namespace yantu::imap {

namespace {

std::mutex& stdoutMutex()
{
    static std::mutex mu;
    return mu;
}

// Every connection's trace goes to the one standard output, one writer at a time.
void writeTraceToStdout(std::string_view bytes)
{
    std::lock_guard lock(stdoutMutex());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void writeDiagnosticToStderr(std::string_view line)
{
    std::string out(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
}

std::uint32_t uniformRandom(std::uint32_t bound)
{
    static std::mutex mu;
    static std::mt19937 engine{std::random_device{}()};
    if (bound == 0) return 0;
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(engine);
}

// A refused sign-in that says nothing of the server being busy or full of
// connections: the token itself is what the server turned down.
bool refusesTheToken(const Error& err)
{
    return !isRetryableError(&err);
}

// What a new connection would run into again at once.
bool persistsOnRetry(TransportFault fault)
{
    switch (fault) {
    case TransportFault::BadAddress:
    case TransportFault::NotTls:
    case TransportFault::TlsUntrusted:
    case TransportFault::TlsExpired:
    case TransportFault::TlsWrongName: return true;
    default: return false;
    }
}

Environment withDefaults(Environment env)
{
    if (!env.timeouts) env.timeouts = currentTimeouts();
    if (!env.sleep)
        env.sleep = [cancel = env.cancel](std::chrono::milliseconds d) { (void)sleepUnlessCancelled(d, cancel.get()); };
    if (!env.now) env.now = [] { return std::chrono::system_clock::now(); };
    if (!env.random) env.random = uniformRandom;
    if (!env.trace) env.trace = writeTraceToStdout;
    if (!env.diagnostics) env.diagnostics = writeDiagnosticToStderr;
    if (!env.dial)
        env.dial = [cancel = env.cancel, timeouts = *env.timeouts](const std::string& address) {
            return dialTls(address, cancel, timeouts);
        };
    return env;
}

} // namespace

Client::Client(std::string address, std::string port, std::string user, std::string secret, AuthMode mode,
               Environment env)
    : m_serverAddress(std::move(address)), m_serverPort(std::move(port)), m_username(std::move(user)),
      m_password(std::move(secret)), m_authMode(mode), m_env(withDefaults(std::move(env)))
{
}

Client::~Client() = default;

Result<std::unique_ptr<Client>> New(std::string serverAddress, std::string serverPort, std::string username,
                                    std::string password, AuthMode authMode, Environment env)
{
    std::unique_ptr<Client> client(new Client(std::move(serverAddress), std::move(serverPort), std::move(username),
                                              std::move(password), authMode, std::move(env)));
    // A server that is busy or has too many of the account's connections
    // open is waited out, as during the run; anything else fails at once.
    for (int step = 0;; ++step) {
        auto connected = client->initializeImapClient();
        if (connected) return client;
        const Error& e = connected.error();
        if (!isRetryableError(&e) || step + 1 >= maxRetries) return std::unexpected(e);
        const auto wait = client->backoff(step, e);
        logInfo("Sign-in put off by the server (" + e.message() + "): next try in " + formatWait(wait) + "...");
        if (!client->waitBeforeRetry(e, wait, false)) return std::unexpected(e);
    }
}

Result<void> Client::initializeImapClient()
{
    // An OAuth token lasts about an hour: every reconnection signs in with a
    // renewed one, and a refused one is renewed once more. A token that cannot
    // be renewed and is refused on a reconnection has expired: the run must stop.
    const bool oauth = m_authMode == AuthModeGmail || m_authMode == AuthModeOutlook;
    const bool reconnecting = m_connection != nullptr;
    auto secret = oauth && m_env.tokens ? m_env.tokens->token(reconnecting) : Result<std::string>(m_password);
    if (!secret) return std::unexpected(secret.error());
    // Joined as entered: no trimming, no default port, no brackets.
    const std::string address = m_serverAddress + ":" + m_serverPort;
    auto transport = m_env.dial(address);
    if (!transport) {
        // No connection could be made (refused, unreachable, no answer): perhaps
        // a moment from now. A certificate that is not trusted, or a port that
        // does not speak TLS, stays so: no wait cures it.
        Error e = transport.error();
        if (cancelled())
            e.setKind(ErrorKind::Cancelled).setScope(ErrorScope::Connection);
        else if (!e.is(ErrorKind::Cancelled))
            e.setKind(persistsOnRetry(e.transport()) ? ErrorKind::Final : ErrorKind::RetryAfterWait)
                .setScope(ErrorScope::Connection);
        return fail(std::move(e));
    }
    auto conn = Connection::open(std::move(*transport), m_env.diagnostics, *m_env.timeouts);
    if (!conn) return std::unexpected(conn.error());
    (*conn)->hideSecret(m_password);
    (*conn)->hideSecret(*secret);

    auto signIn = [&](const std::string& key) -> Result<void> {
        switch (m_authMode) {
        case AuthModePlain: return (*conn)->login(m_username, key);
        case AuthModeGmail: {
            OAuthBearerClient mechanism(m_username, key);
            return (*conn)->authenticate(mechanism);
        }
        case AuthModeOutlook: {
            auto mechanism = NewXoauth2Client(m_username, key);
            return (*conn)->authenticate(mechanism);
        }
        default: return {}; // unknown modes stay as the greeting left the connection
        }
    };
    Result<void> authenticated = signIn(*secret);
    if (!authenticated && oauth && (*conn)->state() == ConnectionState::NotAuthenticated &&
        refusesTheToken(authenticated.error())) {
        if (m_env.tokens) {
            secret = m_env.tokens->replaceRefused();
            if (!secret) return std::unexpected(secret.error());
            (*conn)->hideSecret(*secret);
            authenticated = signIn(*secret);
        } else if (reconnecting) {
            return std::unexpected(signInExpiredError(authenticated.error().message()));
        }
    }
    if (!authenticated) return std::unexpected(authenticated.error());

    // The trace starts only once authentication is over, so it never holds a secret.
    if (logLevel() == LogLevel::Debug) {
        auto noop = (*conn)->noop();
        if (noop)
            (*conn)->setTrace(m_env.trace);
        else
            m_env.diagnostics("imap: protocol trace not enabled: NOOP failed: " + noop.error().message());
    }
    m_connection = std::move(*conn);
    ++m_connections;
    // What was in flight on the old connection may or may not be stored.
    for (auto& q : m_queue)
        if (q.state == Queued::State::InFlight) q.state = Queued::State::Uncertain;
    return {};
}

void Client::Close()
{
    flushAppends();
    if (m_connection) (void)m_connection->logout();
}

} // namespace yantu::imap
