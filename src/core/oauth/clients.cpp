/*
 * Holds one process-wide set of run-time OAuth registrations behind a mutex and merges it,
 * provider by provider, with the values compiled in through macros.
 */
#include "core/oauth/clients.h"

#include <mutex>

namespace yantu::oauth {

namespace {

std::mutex configuredMu;

OAuthClients& configuredSlot()
{
    static OAuthClients clients;
    return clients;
}

} // namespace

OAuthClients builtInClients()
{
    return OAuthClients{
        .gmailClientID = YANTU_GMAIL_CLIENT_ID,
        .gmailClientSecret = YANTU_GMAIL_CLIENT_SECRET,
        .outlookClientID = YANTU_OUTLOOK_CLIENT_ID,
    };
}

OAuthClients effectiveClients(const OAuthClients& built, const OAuthClients& configured)
{
    OAuthClients out;
    // Picks a whole source, not field by field: a build with an identifier but an empty secret
    // yields that empty secret, even when a configured one exists.
    const OAuthClients& gmail = built.gmailClientID.empty() ? configured : built;
    out.gmailClientID = gmail.gmailClientID;
    out.gmailClientSecret = gmail.gmailClientSecret;
    out.outlookClientID = built.outlookClientID.empty() ? configured.outlookClientID : built.outlookClientID;
    return out;
}

void setConfiguredClients(OAuthClients clients)
{
    std::lock_guard lock(configuredMu);
    configuredSlot() = std::move(clients);
}

OAuthClients configuredClients()
{
    std::lock_guard lock(configuredMu);
    return configuredSlot();
}

} // namespace yantu::oauth
