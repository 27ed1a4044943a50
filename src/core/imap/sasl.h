#pragma once
// The client side of a SASL mechanism, as AUTHENTICATE drives it: start gives the
// mechanism's name and initial response, next answers each server challenge.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu::imap {

struct SaslStart {
    std::string mechanism;
    std::optional<std::string> initialResponse; // none: wait for the first challenge
};

class SaslMechanism {
public:
    virtual ~SaslMechanism() = default;
    virtual Result<SaslStart> start() = 0;
    virtual Result<std::string> next(std::string_view challenge) = 0;
};

// The error report an OAuth bearer mechanism's server sends as a challenge
// (RFC 7628 section 3.2.2): members status, schemes and scope.
struct OAuthErrorReport {
    std::string status;
    std::string schemes;
    std::string scope;
};

// Decodes such a report: the three members must be strings when present (null
// or missing leaves them empty), other members are ignored. Anything else gives
// the JSON decoder's error.
Result<OAuthErrorReport> decodeOAuthErrorReport(std::string_view challenge);

} // namespace yantu::imap
