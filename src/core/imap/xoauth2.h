#pragma once
// SASL XOAUTH2, Microsoft's bearer-token sign-in for Outlook / Office 365.
#include <string>

#include "core/imap/sasl.h"

namespace yantu::imap {

// The error report the server sends as a challenge when it refuses the token.
struct Xoauth2Error {
    std::string Status;
    std::string Schemes;
    std::string Scope;

    // "XOAUTH2 authentication error (<Status>)".
    std::string Error() const;
};

class xoauth2Client final : public SaslMechanism {
public:
    xoauth2Client(std::string username, std::string token) : Username(std::move(username)), Token(std::move(token)) {}

    // "XOAUTH2" and "user=" user 0x01 "auth=Bearer " token 0x01 0x01; cannot fail.
    Result<SaslStart> start() override;
    // Always fails: with the server's report as an Xoauth2Error text, or with the
    // JSON decoder's error.
    Result<std::string> next(std::string_view challenge) override;

    std::string Username;
    std::string Token;
};

xoauth2Client NewXoauth2Client(std::string username, std::string token);

} // namespace yantu::imap
