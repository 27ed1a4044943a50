#pragma once
// SASL OAUTHBEARER (RFC 7628), Google's bearer-token sign-in for Gmail.
#include <string>

#include "core/imap/sasl.h"

namespace yantu::imap {

class OAuthBearerClient final : public SaslMechanism {
public:
    // No host and no port: the initial response carries neither key.
    OAuthBearerClient(std::string username, std::string token)
        : m_username(std::move(username)), m_token(std::move(token))
    {
    }

    // "OAUTHBEARER" and "n,a=" user "," 0x01 "auth=Bearer " token 0x01 0x01.
    Result<SaslStart> start() override;
    // A challenge is the server's error report: fails with
    // "OAUTHBEARER authentication error (<status>)" or the JSON decoder's error.
    Result<std::string> next(std::string_view challenge) override;

private:
    std::string m_username;
    std::string m_token;
};

} // namespace yantu::imap
