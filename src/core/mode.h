#pragma once
#include <cstdint>

namespace yantu {

// How the next import run authenticates. Values outside 0..2 are possible (the
// type is a plain signed byte) and mean "no authentication at all".
enum AuthMode : std::int8_t {
    AuthModePlain = 0,   // LOGIN
    AuthModeGmail = 1,   // SASL OAUTHBEARER
    AuthModeOutlook = 2, // SASL XOAUTH2
};

} // namespace yantu
