#pragma once
// The byte stream under an IMAP connection. The TLS socket is the real one;
// tests may put their own stream under a connection.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace yantu::imap {

// How long one read or write may go without progress, and whether the run's
// cancellation cuts it short (an APPEND whose literal went out whole waits for
// its answer instead, so the count of stored messages stays true).
struct StreamWait {
    std::chrono::milliseconds idle;
    bool cancellable = true;
};

// Why the last read or write failed.
enum class StreamFailure { Other, TimedOut, Cancelled };

class Transport {
public:
    virtual ~Transport() = default;
    // Writes every byte. A failure carries its TransportFault (Error::transport).
    virtual Result<void> write(std::string_view bytes, StreamWait wait) = 0;
    // Reads some bytes; 0 at the end of the stream. A failure carries its
    // TransportFault (Error::transport).
    virtual Result<std::size_t> readSome(char* out, std::size_t size, StreamWait wait) = 0;
    // Ends the stream at once, without a goodbye to the peer.
    virtual void close() = 0;
    virtual StreamFailure lastFailure() const = 0;
};

} // namespace yantu::imap
