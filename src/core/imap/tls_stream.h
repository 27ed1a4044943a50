#pragma once
// TCP plus implicit TLS: the system's trusted roots, the host name (or IP
// literal) checked against the certificate, SNI for host names, TCP_NODELAY.
// Every step runs against a deadline and, where the caller allows, the run's
// cancellation: nothing here can block for ever.
#include <memory>
#include <string>

#include "core/cancel.h"
#include "core/imap/transport.h"
#include "core/timeouts.h"

namespace yantu::imap {

// Looks the host up, dials address ("host:port", split at the last colon) and
// completes the TLS handshake, each within timeouts.connect. Every failure of
// the stream carries its TransportFault and the address (Error::transport,
// Error::peer); its text is for people only. `cancel` (may be null)
// aborts the dial and, later, every cancellable read and write.
Result<std::unique_ptr<Transport>> dialTls(const std::string& address, CancellationTokenPtr cancel = {},
                                           Timeouts timeouts = currentTimeouts());

// The text of a step that the run's cancellation cut short.
inline constexpr const char* kCancelledText = "imap: cancelled";

} // namespace yantu::imap
