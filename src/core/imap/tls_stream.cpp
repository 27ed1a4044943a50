/*
 * Gives the IMAP code a blocking byte stream over asynchronous sockets. dialTls builds a stream,
 * and its open step runs lookup, connect, certificate setup and handshake in that order, each
 * stopping the dial if it fails. Reads, writes, the connect and the handshake share one pattern:
 * start an asio operation whose handler sets local variables, then let await run the io_context
 * until the handler has run, the time limit passes or the cancellation fires. The lookup instead
 * polls a detached thread. Failures of the socket and TLS layers are mapped to a TransportFault,
 * so callers need not parse the text.
 */
#include "core/imap/tls_stream.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "core/imap/wire.h" // formatWait
#include "core/trust.h"

namespace yantu::imap {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait looks at the run's cancellation: well under a second.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// The fault an error code of the socket layer stands for.
TransportFault faultOf(const std::error_code& ec)
{
    // The order of the tests does not matter, as no code appears in two groups. A code in none of
    // them gives Other, which handshakeFault relies on to tell a socket error from the rest.
    if (ec == asio::error::connection_refused) return TransportFault::Refused;
    if (ec == asio::error::timed_out || ec == asio::error::network_unreachable ||
        ec == asio::error::host_unreachable || ec == asio::error::network_down)
        return TransportFault::Unreachable;
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data)
        return TransportFault::NameNotFound;
    if (ec == asio::error::service_not_found || ec == asio::error::address_family_not_supported ||
        ec == asio::error::invalid_argument)
        return TransportFault::BadAddress;
    if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
        ec == asio::error::broken_pipe || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::shut_down || ec == asio::error::not_connected)
        return TransportFault::Reset;
    return TransportFault::Other;
}

// The fault a failed handshake stands for: the certificate check's verdict
// first, then what OpenSSL made of the bytes the peer sent.
TransportFault handshakeFault(long verify, const std::error_code& ec)
{
    // OpenSSL also reports X509_V_OK when the peer sent no certificate at all, so OK here does not
    // mean that one was checked; it only passes the decision on to the error code.
    switch (verify) {
    case X509_V_OK: break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return TransportFault::TlsExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return TransportFault::TlsWrongName;
    default: return TransportFault::TlsUntrusted;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return TransportFault::Reset;
    if (ec.category() == asio::error::get_ssl_category()) {
        // The error code's value is OpenSSL's packed error number, and only its reason part tells
        // the cases apart.
        switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        // These reasons arise when the peer's bytes do not form a TLS record. A plain IMAP
        // greeting starting "* OK " would be read as record type 0x2A, version 0x204F and length
        // 0x4B20, which is 19232.
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST:
#ifdef SSL_R_RECORD_LAYER_FAILURE
        case SSL_R_RECORD_LAYER_FAILURE:
#endif
            return TransportFault::NotTls;
        default: return TransportFault::TlsOther;
        }
    }
    // Plain socket errors keep their own fault, such as Reset; the rest become TlsOther, so this
    // function never returns Other.
    const TransportFault plain = faultOf(ec);
    return plain == TransportFault::Other ? TransportFault::TlsOther : plain;
}

std::unexpected<Error> faultError(std::string text, TransportFault fault, const std::string& peer)
{
    return fail(Error(std::move(text)).setTransport(fault, peer));
}

// Carries no peer, unlike faultError. The scope is Connection because await closes the socket when
// it gives up, so the stream cannot be used afterwards.
std::unexpected<Error> cancelledError()
{
    return fail(Error(kCancelledText, ErrorKind::Cancelled, ErrorScope::Connection).setTransport(TransportFault::Cancelled));
}

std::string endpointText(const asio::ip::tcp::endpoint& ep)
{
    // An IPv6 address gets brackets, so that the colon before the port stands apart from those of
    // the address.
    auto addr = ep.address();
    std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

// A name lookup on a thread of its own: the system resolver cannot be
// interrupted, so a cancelled or late lookup is left to finish there while the
// dial returns at once. Shared with that thread, which may outlive the dial.
struct Lookup {
    // Guards the three fields below; results and ec mean something only once done is true.
    std::mutex mu;
    bool done = false;
    asio::ip::tcp::resolver::results_type results;
    std::error_code ec;
};

std::shared_ptr<Lookup> startLookup(const std::string& host, const std::string& port)
{
    auto lookup = std::make_shared<Lookup>();
    // The lambda copies the shared pointer and both strings, so the thread refers to nothing of
    // the dial's stack.
    std::thread([lookup, host, port] {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        std::error_code ec;
        auto results = resolver.resolve(host, port, ec);
        // The lock is taken only after the slow resolve call, so the polling dial is never held up
        // by it. The result, the error and done are then published together.
        std::lock_guard lock(lookup->mu);
        lookup->results = std::move(results);
        lookup->ec = ec;
        lookup->done = true;
    }).detach();
    return lookup;
}

// One connection, used for one operation at a time. The io_context has no thread of its own: it
// runs only inside await, so handlers run on the caller's thread and their variables need no lock.
class TlsStream final : public Transport {
public:
    TlsStream(CancellationTokenPtr cancel, Timeouts timeouts)
        : m_cancel(std::move(cancel)), m_timeouts(timeouts), m_ssl(asio::ssl::context::tls_client),
          m_stream(m_io, m_ssl)
    {
    }

    // To be called once, before any read or write. After a failure the object is of no further
    // use; dialTls then destroys it.
    Result<void> open(const std::string& address)
    {
        // Split at the last colon, so an unbracketed IPv6 literal keeps its colons.
        auto colon = address.rfind(':');
        std::string host = colon == std::string::npos ? address : address.substr(0, colon);
        std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
        // The resolver and the certificate check want the bare literal: "[::1]:993" splits into
        // "[::1]" and "993", and the host becomes "::1".
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const std::string dialPrefix = "dial tcp " + address + ": ";
        if (colon == std::string::npos || port.empty())
            return faultError(dialPrefix + "missing port in address", TransportFault::BadAddress, address);
        if (cancelled()) return cancelledError();

        // Like the connect and the handshake, the lookup has timeouts.connect and
        // gives way to a cancel at once.
        const auto deadline = SteadyClock::now() + m_timeouts.connect;
        // Reused by every step below, so each step has to be judged before the next one overwrites
        // it.
        std::error_code ec;
        asio::ip::tcp::resolver::results_type endpoints;
        {
            auto lookup = startLookup(host, port);
            for (;;) {
                {
                    std::lock_guard lock(lookup->mu);
                    if (lookup->done) {
                        // Copied under the lock; the loop is left with the lock released by the
                        // guard's scope.
                        endpoints = lookup->results;
                        ec = lookup->ec;
                        break;
                    }
                }
                // Returning here drops only this side's share of the lookup; the thread keeps its
                // own until the resolver comes back.
                if (cancelled()) return cancelledError();
                if (SteadyClock::now() >= deadline)
                    return faultError(dialPrefix + "lookup " + host + ": timed out after " +
                                          formatWait(m_timeouts.connect),
                                      TransportFault::NameNotFound, address);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (ec) {
            // Only BadAddress, for instance an unknown service name as port, survives. Any other
            // fault of the lookup is reported as NameNotFound, even one that faultOf would call
            // Unreachable.
            const TransportFault fault = faultOf(ec);
            return faultError(dialPrefix + "lookup " + host + ": " + ec.message(),
                              fault == TransportFault::BadAddress ? fault : TransportFault::NameNotFound, address);
        }

        bool done = false;
        // Tries the endpoints in turn until one connects. The limit given to await covers the
        // whole list, not each endpoint.
        asio::async_connect(m_stream.lowest_layer(), endpoints,
                            [&](const std::error_code& e, const asio::ip::tcp::endpoint&) {
                                ec = e;
                                done = true;
                            });
        switch (await(done, m_timeouts.connect, true)) {
        case StreamFailure::Cancelled: return cancelledError();
        case StreamFailure::TimedOut:
            return faultError(dialPrefix + "connect: timed out after " + formatWait(m_timeouts.connect),
                              TransportFault::Unreachable, address);
        // From await, Other means that the handler ran; whether the connect succeeded is for ec to
        // tell.
        case StreamFailure::Other: break;
        }
        if (ec) return faultError(dialPrefix + "connect: " + ec.message(), faultOf(ec), address);
        // A failure to set this option does not end the dial: ec is overwritten by make_address
        // before it is next tested.
        m_stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        std::error_code epEc;
        // Kept as text now, because a closed socket can no longer name its endpoints and the error
        // messages still need them.
        m_local = endpointText(m_stream.lowest_layer().local_endpoint(epEc));
        m_remote = endpointText(m_stream.lowest_layer().remote_endpoint(epEc));

        SSL_CTX* ctx = m_ssl.native_handle();
        if (auto roots = loadTrustedRoots(ctx); !roots) return fail(roots.error().message());
        SSL* ssl = m_stream.native_handle();
        // Set on the SSL object itself: it was created with the stream and took over the context's
        // verify mode then, so a later change to the context would not reach it. This and the name
        // checks below must precede the handshake.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Used only as a test of whether the host is an IP literal. For a host name ec is left
        // holding an error, which is the normal case here.
        asio::ip::make_address(host, ec);
        bool isIp = !ec;
        // A literal is compared with the certificate's IP addresses, not its names, and gets no
        // SNI, which is defined for host names only.
        if (isIp) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
                return fail("tls: cannot check the certificate against " + host);
        } else {
            // A wildcard must fill a whole label: "*" can match, "mail*" cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
                return fail("tls: cannot check the certificate against " + host);
            if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail("tls: invalid server name " + host);
        }

        // done is still true from the connect; left so, await would return before the handshake
        // had run.
        done = false;
        ec.clear();
        m_stream.async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& e) {
            ec = e;
            done = true;
        });
        switch (await(done, m_timeouts.connect, true)) {
        case StreamFailure::Cancelled: return cancelledError();
        case StreamFailure::TimedOut:
            return faultError("tls: handshake timed out after " + formatWait(m_timeouts.connect),
                              TransportFault::Unreachable, address);
        case StreamFailure::Other: break;
        }
        if (ec) {
            // Asked before the error text is built, since a certificate that was refused gives a
            // more useful message than the general handshake error.
            const long verify = SSL_get_verify_result(ssl);
            const TransportFault fault = handshakeFault(verify, ec);
            if (verify != X509_V_OK)
                return faultError(std::string("tls: failed to verify certificate: ") +
                                      X509_verify_cert_error_string(verify),
                                  fault, address);
            // Reset also covers errors such as connection_reset, so all of these share the one
            // text.
            if (fault == TransportFault::Reset) return faultError("tls: handshake failed: EOF", fault, address);
            return faultError("tls: handshake failed: " + ec.message(), fault, address);
        }
        return {};
    }

    Result<void> write(std::string_view bytes, StreamWait wait) override
    {
        // Cleared at the start, so lastFailure() speaks of this call and not of an earlier
        // timeout.
        m_lastFailure = StreamFailure::Other;
        // Piece by piece, so the time limit is one of no progress: a large
        // literal that keeps moving is never cut.
        while (!bytes.empty()) {
            std::error_code ec;
            std::size_t n = 0;
            bool done = false;
            m_stream.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                      [&](const std::error_code& e, std::size_t k) {
                                          ec = e;
                                          n = k;
                                          done = true;
                                      });
            // Each pass gets a fresh deadline. With an idle limit of 30 s, a write of three pieces
            // taking 20 s each succeeds after 60 s.
            const StreamFailure stopped = await(done, wait.idle, wait.cancellable);
            if (stopped != StreamFailure::Other)
                return stoppedError(stopped, prefix("write") + "timed out: the server took nothing for " +
                                                 formatWait(wait.idle));
            if (ec) return faultError(prefix("write") + ec.message(), readWriteFault(ec), m_remote);
            // The socket may take fewer bytes than offered; the rest goes out in the next pass. An
            // empty input skips the loop and succeeds at once.
            bytes.remove_prefix(n);
        }
        return {};
    }

    // A read or write the cancel or the time limit ended: remembered for lastFailure().
    std::unexpected<Error> stoppedError(StreamFailure stopped, const std::string& timedOutText)
    {
        m_lastFailure = stopped;
        if (stopped == StreamFailure::Cancelled) return cancelledError();
        return faultError(timedOutText, TransportFault::TimedOut, m_remote);
    }

    Result<std::size_t> readSome(char* out, std::size_t size, StreamWait wait) override
    {
        m_lastFailure = StreamFailure::Other;
        std::error_code ec;
        std::size_t n = 0;
        bool done = false;
        m_stream.async_read_some(asio::buffer(out, size), [&](const std::error_code& e, std::size_t k) {
            ec = e;
            n = k;
            done = true;
        });
        // The handler writes to n, ec and done by reference and the stream writes to out, so none
        // of them may go away before await returns.
        const StreamFailure stopped = await(done, wait.idle, wait.cancellable);
        if (stopped != StreamFailure::Other)
            return stoppedError(stopped, prefix("read") + "timed out: nothing from the server for " +
                                             formatWait(wait.idle));
        // The end of the stream is a result and not an error: callers must test for 0, and
        // lastFailure() stays Other.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::size_t(0);
        if (ec) return faultError(prefix("read") + ec.message(), readWriteFault(ec), m_remote);
        return n;
    }

    // Also used by await to end a pending operation: closing the socket makes that operation
    // complete with an error. The error of the close itself is dropped.
    void close() override
    {
        std::error_code ec;
        m_stream.lowest_layer().close(ec);
    }

    StreamFailure lastFailure() const override { return m_lastFailure; }

private:
    // Without a token nothing is ever cancelled.
    bool cancelled() const { return m_cancel && m_cancel->fired(); }

    // Once connected, any failure of the socket means the connection is gone.
    static TransportFault readWriteFault(const std::error_code&) { return TransportFault::Reset; }

    // Gives texts such as "read tcp local->remote: ", with the endpoints saved by open.
    std::string prefix(const char* op) const { return std::string(op) + " tcp " + m_local + "->" + m_remote + ": "; }

    // Runs the I/O until the operation's handler has set `done`; Other when it
    // did. When the limit passes first, or the run is cancelled while that is
    // allowed, the socket is closed and the handler is still run to its end, so
    // nothing it refers to is left behind.
    StreamFailure await(const bool& done, std::chrono::milliseconds limit, bool cancellable)
    {
        // The limit counts from this call, so every operation starts with its full time.
        const auto deadline = SteadyClock::now() + limit;
        StreamFailure outcome = StreamFailure::Other;
        // An io_context that has run out of work stays stopped, and running it would return at
        // once without calling any handler.
        m_io.restart();
        // done is tested first, so an operation that finished in the last slice counts as finished
        // even if the deadline has just passed or a cancel has come.
        while (!done) {
            if (cancellable && cancelled()) {
                outcome = StreamFailure::Cancelled;
                break;
            }
            const auto now = SteadyClock::now();
            if (now >= deadline) {
                outcome = StreamFailure::TimedOut;
                break;
            }
            // Sleeps until a handler is ready, but for one slice at most, so a cancel is noticed
            // within about 50 ms. With 20 ms left before the deadline it waits only those 20 ms.
            m_io.run_one_for(std::min<SteadyClock::duration>(deadline - now, kPollSlice));
            if (m_io.stopped()) m_io.restart();
        }
        if (!done) {
            close();
            m_io.restart();
            // Composed operations such as the handshake may need several handlers to unwind, hence
            // the loop. It has no time limit and relies on the close above to make the operation
            // finish. The outcome stays what stopped the wait, whatever error the handler stores.
            while (!done && m_io.run_one() > 0) {
            }
        }
        return outcome;
    }

    CancellationTokenPtr m_cancel;
    Timeouts m_timeouts;
    // The order of these three matters: m_stream is built from m_io and m_ssl, so it must be
    // declared after them, which also destroys it before them.
    asio::io_context m_io;
    asio::ssl::context m_ssl;
    asio::ssl::stream<asio::ip::tcp::socket> m_stream;
    std::string m_local;
    std::string m_remote;
    StreamFailure m_lastFailure = StreamFailure::Other;
};

} // namespace

// Ownership passes to the caller only after a complete handshake. On failure the stream is
// destroyed here, which closes its socket.
Result<std::unique_ptr<Transport>> dialTls(const std::string& address, CancellationTokenPtr cancel, Timeouts timeouts)
{
    auto stream = std::make_unique<TlsStream>(std::move(cancel), timeouts);
    auto opened = stream->open(address);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<Transport>(std::move(stream));
}

} // namespace yantu::imap
