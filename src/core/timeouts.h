#pragma once
// How long the network may keep a run or a sign-in waiting. Every wait on a
// server is bounded by one of these; a run that could hang for ever is a fault.
#include <chrono>

namespace yantu {

struct Timeouts {
    // Each of: the TCP connect, the TLS handshake, the IMAP greeting.
    std::chrono::milliseconds connect{30'000};
    // A command waiting for the server without a single byte from it (idle, not
    // total: a large APPEND that keeps streaming is never cut).
    std::chrono::milliseconds idle{120'000};
    // The sign-in's HTTPS requests: connecting, and the whole exchange.
    std::chrono::milliseconds httpConnect{30'000};
    std::chrono::milliseconds httpTotal{120'000};
};

// The values in force for the process. Tests give their own to what they connect.
Timeouts currentTimeouts();

} // namespace yantu
