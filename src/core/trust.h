#pragma once
// The roots every TLS peer (the IMAP server, the OAuth provider) is checked
// against, loaded the same way for both.
#include <openssl/types.h>

#include "core/error.h"

namespace yantu {

// OpenSSL's defaults, which honour SSL_CERT_FILE and SSL_CERT_DIR (the test CA,
// an administrator's own roots); on Windows also the system ROOT store, where
// Windows keeps the roots it trusts: OpenSSL's default folder there is one that
// no installation has.
Result<void> loadTrustedRoots(SSL_CTX* ctx);

} // namespace yantu
