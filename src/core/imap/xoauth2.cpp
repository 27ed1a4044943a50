/*
 * Builds the opening message of a bearer-token sign-in and turns the server's answering challenge
 * into a failed result that carries its status.
 */
#include "core/imap/xoauth2.h"

namespace yantu::imap {

std::string Xoauth2Error::Error() const { return "XOAUTH2 authentication error (" + Status + ")"; }

Result<SaslStart> xoauth2Client::start()
{
    std::string ir;
    ir.reserve(20 + Username.size() + Token.size());
    // The 0x01 after the user name is a literal of its own: joined to the next one, its hex escape
    // would also take in the "a" of "auth".
    ir.append("user=").append(Username).append("\x01").append("auth=Bearer ").append(Token).append("\x01\x01");
    return SaslStart{"XOAUTH2", std::move(ir)};
}

Result<std::string> xoauth2Client::next(std::string_view challenge)
{
    auto report = decodeOAuthErrorReport(challenge);
    if (!report) return std::unexpected(report.error());
    Xoauth2Error err{report->status, report->schemes, report->scope};
    return fail(err.Error());
}

xoauth2Client NewXoauth2Client(std::string username, std::string token)
{
    return xoauth2Client(std::move(username), std::move(token));
}

} // namespace yantu::imap
