/*
 * Signs in with a single initial response; next has no success path, so a challenge always ends
 * the attempt.
 */
#include "core/imap/oauthbearer.h"

namespace yantu::imap {

Result<SaslStart> OAuthBearerClient::start()
{
    std::string ir;
    // "\x01" stands apart from "auth" because a hex escape would swallow the "a".
    ir.append("n,a=").append(m_username).append(",\x01").append("auth=Bearer ").append(m_token).append("\x01\x01");
    return SaslStart{"OAUTHBEARER", std::move(ir)};
}

Result<std::string> OAuthBearerClient::next(std::string_view challenge)
{
    auto report = decodeOAuthErrorReport(challenge);
    if (!report) return std::unexpected(report.error());
    return fail("OAUTHBEARER authentication error (" + report->status + ")");
}

} // namespace yantu::imap
