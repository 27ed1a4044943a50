#pragma once
// The byte stream under an IMAP connection. The TLS socket is the real one;
// tests may put their own stream under a connection.
#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace yantu::imap {

class Transport {
public:
    virtual ~Transport() = default;
    // Writes every byte. A failure's text starts with "write tcp LOCAL->REMOTE: ".
    virtual Result<void> write(std::string_view bytes) = 0;
    // Reads some bytes; 0 at the end of the stream. A failure's text starts with
    // "read tcp LOCAL->REMOTE: ".
    virtual Result<std::size_t> readSome(char* out, std::size_t size) = 0;
    // Ends the stream at once, without a goodbye to the peer.
    virtual void close() = 0;
};

} // namespace yantu::imap
