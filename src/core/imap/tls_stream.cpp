#include "core/imap/tls_stream.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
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

std::string endpointText(const asio::ip::tcp::endpoint& ep)
{
    auto addr = ep.address();
    std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

// A name lookup on a thread of its own: the system resolver cannot be
// interrupted, so a cancelled or late lookup is left to finish there while the
// dial returns at once. Shared with that thread, which may outlive the dial.
struct Lookup {
    std::mutex mu;
    bool done = false;
    asio::ip::tcp::resolver::results_type results;
    std::error_code ec;
};

std::shared_ptr<Lookup> startLookup(const std::string& host, const std::string& port)
{
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        std::error_code ec;
        auto results = resolver.resolve(host, port, ec);
        std::lock_guard lock(lookup->mu);
        lookup->results = std::move(results);
        lookup->ec = ec;
        lookup->done = true;
    }).detach();
    return lookup;
}

class TlsStream final : public Transport {
public:
    TlsStream(CancellationTokenPtr cancel, Timeouts timeouts)
        : m_cancel(std::move(cancel)), m_timeouts(timeouts), m_ssl(asio::ssl::context::tls_client),
          m_stream(m_io, m_ssl)
    {
    }

    Result<void> open(const std::string& address)
    {
        // Split at the last colon, so an unbracketed IPv6 literal keeps its colons.
        auto colon = address.rfind(':');
        std::string host = colon == std::string::npos ? address : address.substr(0, colon);
        std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const std::string dialPrefix = "dial tcp " + address + ": ";
        if (colon == std::string::npos || port.empty()) return fail(dialPrefix + "missing port in address");
        if (cancelled()) return fail(kCancelledText);

        // Like the connect and the handshake, the lookup has timeouts.connect and
        // gives way to a cancel at once.
        const auto deadline = SteadyClock::now() + m_timeouts.connect;
        std::error_code ec;
        asio::ip::tcp::resolver::results_type endpoints;
        {
            auto lookup = startLookup(host, port);
            for (;;) {
                {
                    std::lock_guard lock(lookup->mu);
                    if (lookup->done) {
                        endpoints = lookup->results;
                        ec = lookup->ec;
                        break;
                    }
                }
                if (cancelled()) return fail(kCancelledText);
                if (SteadyClock::now() >= deadline)
                    return fail(dialPrefix + "lookup " + host + ": timed out after " + formatWait(m_timeouts.connect));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (ec) return fail(dialPrefix + "lookup " + host + ": " + ec.message());

        bool done = false;
        asio::async_connect(m_stream.lowest_layer(), endpoints,
                            [&](const std::error_code& e, const asio::ip::tcp::endpoint&) {
                                ec = e;
                                done = true;
                            });
        switch (await(done, m_timeouts.connect, true)) {
        case StreamFailure::Cancelled: return fail(kCancelledText);
        case StreamFailure::TimedOut:
            return fail(dialPrefix + "connect: timed out after " + formatWait(m_timeouts.connect));
        case StreamFailure::Other: break;
        }
        if (ec) return fail(dialPrefix + "connect: " + ec.message());
        m_stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        std::error_code epEc;
        m_local = endpointText(m_stream.lowest_layer().local_endpoint(epEc));
        m_remote = endpointText(m_stream.lowest_layer().remote_endpoint(epEc));

        SSL_CTX* ctx = m_ssl.native_handle();
        if (auto roots = loadTrustedRoots(ctx); !roots) return fail(roots.error().message());
        SSL* ssl = m_stream.native_handle();
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        asio::ip::make_address(host, ec);
        bool isIp = !ec;
        if (isIp) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
                return fail("tls: cannot check the certificate against " + host);
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
                return fail("tls: cannot check the certificate against " + host);
            if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail("tls: invalid server name " + host);
        }

        done = false;
        ec.clear();
        m_stream.async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& e) {
            ec = e;
            done = true;
        });
        switch (await(done, m_timeouts.connect, true)) {
        case StreamFailure::Cancelled: return fail(kCancelledText);
        case StreamFailure::TimedOut: return fail("tls: handshake timed out after " + formatWait(m_timeouts.connect));
        case StreamFailure::Other: break;
        }
        if (ec) {
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                return fail("tls: handshake failed: EOF");
            return fail("tls: handshake failed: " + ec.message());
        }
        return {};
    }

    Result<void> write(std::string_view bytes, StreamWait wait) override
    {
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
            const StreamFailure stopped = await(done, wait.idle, wait.cancellable);
            if (stopped != StreamFailure::Other)
                return stoppedError(stopped, prefix("write") + "timed out: the server took nothing for " +
                                                 formatWait(wait.idle));
            if (ec) return fail(prefix("write") + ec.message());
            bytes.remove_prefix(n);
        }
        return {};
    }

    // A read or write the cancel or the time limit ended: remembered for lastFailure().
    std::unexpected<Error> stoppedError(StreamFailure stopped, const std::string& timedOutText)
    {
        m_lastFailure = stopped;
        return fail(stopped == StreamFailure::Cancelled ? std::string(kCancelledText) : timedOutText);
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
        const StreamFailure stopped = await(done, wait.idle, wait.cancellable);
        if (stopped != StreamFailure::Other)
            return stoppedError(stopped, prefix("read") + "timed out: nothing from the server for " +
                                             formatWait(wait.idle));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::size_t(0);
        if (ec) return fail(prefix("read") + ec.message());
        return n;
    }

    void close() override
    {
        std::error_code ec;
        m_stream.lowest_layer().close(ec);
    }

    StreamFailure lastFailure() const override { return m_lastFailure; }

private:
    bool cancelled() const { return m_cancel && m_cancel->fired(); }

    std::string prefix(const char* op) const { return std::string(op) + " tcp " + m_local + "->" + m_remote + ": "; }

    // Runs the I/O until the operation's handler has set `done`; Other when it
    // did. When the limit passes first, or the run is cancelled while that is
    // allowed, the socket is closed and the handler is still run to its end, so
    // nothing it refers to is left behind.
    StreamFailure await(const bool& done, std::chrono::milliseconds limit, bool cancellable)
    {
        const auto deadline = SteadyClock::now() + limit;
        StreamFailure outcome = StreamFailure::Other;
        m_io.restart();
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
            m_io.run_one_for(std::min<SteadyClock::duration>(deadline - now, kPollSlice));
            if (m_io.stopped()) m_io.restart();
        }
        if (!done) {
            close();
            m_io.restart();
            while (!done && m_io.run_one() > 0) {
            }
        }
        return outcome;
    }

    CancellationTokenPtr m_cancel;
    Timeouts m_timeouts;
    asio::io_context m_io;
    asio::ssl::context m_ssl;
    asio::ssl::stream<asio::ip::tcp::socket> m_stream;
    std::string m_local;
    std::string m_remote;
    StreamFailure m_lastFailure = StreamFailure::Other;
};

} // namespace

Result<std::unique_ptr<Transport>> dialTls(const std::string& address, CancellationTokenPtr cancel, Timeouts timeouts)
{
    auto stream = std::make_unique<TlsStream>(std::move(cancel), timeouts);
    auto opened = stream->open(address);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<Transport>(std::move(stream));
}

} // namespace yantu::imap
