#pragma once
// TCP plus implicit TLS: the system's trusted roots, the host name (or IP
// literal) checked against the certificate, SNI for host names, TCP_NODELAY.
#include <memory>
#include <string>

#include "core/imap/transport.h"

namespace yantu::imap {

// Dials address ("host:port", split at the last colon) and completes the TLS
// handshake. Errors: the network layer's "dial tcp ..." text or the TLS layer's
// "tls: ..." text.
Result<std::unique_ptr<Transport>> dialTls(const std::string& address);

} // namespace yantu::imap
