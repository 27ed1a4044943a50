#include "core/imap/tls_stream.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/trust.h"

namespace yantu::imap {

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& ep)
{
    auto addr = ep.address();
    std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

class TlsStream final : public Transport {
public:
    TlsStream() : m_ssl(asio::ssl::context::tls_client), m_stream(m_io, m_ssl) {}

    Result<void> open(const std::string& address)
    {
        // Split at the last colon, so an unbracketed IPv6 literal keeps its colons.
        auto colon = address.rfind(':');
        std::string host = colon == std::string::npos ? address : address.substr(0, colon);
        std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const std::string dialPrefix = "dial tcp " + address + ": ";
        if (colon == std::string::npos || port.empty()) return fail(dialPrefix + "missing port in address");

        std::error_code ec;
        asio::ip::tcp::resolver resolver(m_io);
        auto endpoints = resolver.resolve(host, port, ec);
        if (ec) return fail(dialPrefix + "lookup " + host + ": " + ec.message());
        asio::connect(m_stream.lowest_layer(), endpoints, ec);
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

        m_stream.handshake(asio::ssl::stream_base::client, ec);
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

    Result<void> write(std::string_view bytes) override
    {
        std::error_code ec;
        asio::write(m_stream, asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) return fail("write tcp " + m_local + "->" + m_remote + ": " + ec.message());
        return {};
    }

    Result<std::size_t> readSome(char* out, std::size_t size) override
    {
        std::error_code ec;
        std::size_t n = m_stream.read_some(asio::buffer(out, size), ec);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::size_t(0);
        if (ec) return fail("read tcp " + m_local + "->" + m_remote + ": " + ec.message());
        return n;
    }

    void close() override
    {
        std::error_code ec;
        m_stream.lowest_layer().close(ec);
    }

private:
    asio::io_context m_io;
    asio::ssl::context m_ssl;
    asio::ssl::stream<asio::ip::tcp::socket> m_stream;
    std::string m_local;
    std::string m_remote;
};

} // namespace

Result<std::unique_ptr<Transport>> dialTls(const std::string& address)
{
    auto stream = std::make_unique<TlsStream>();
    auto opened = stream->open(address);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<Transport>(std::move(stream));
}

} // namespace yantu::imap
