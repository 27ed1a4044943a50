#include "core/trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
#endif

namespace yantu {

Result<void> loadTrustedRoots(SSL_CTX* ctx)
{
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        return std::unexpected(Error("tls: cannot load the system's trusted roots"));
#ifdef _WIN32
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (!roots)
        return std::unexpected(Error("tls: cannot open the system's ROOT certificate store"));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x)
            continue; // one the parser cannot read is not one we can trust
        X509_STORE_add_cert(store, x);
        X509_free(x);
    }
    CertCloseStore(roots, 0);
    // Duplicates and unreadable entries leave errors behind that a later
    // handshake must not report as its own.
    ERR_clear_error();
#endif
    return {};
}

} // namespace yantu
